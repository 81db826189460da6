// The vendor registry: registration, look-up by exact name, removal, and the start-up load.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include "support.hpp"
#include "vekta/loader.hpp"
#include "vekta/registry.hpp"

namespace {

using namespace vekta;
using vekta::test::LogCapture;
using vekta::test::TempDir;

// Exercises the vendor registry with drives loaded from temporary directories. `drive_of` adds a
// library variant under a vendor's name, loads the directory that holds it and returns the shared
// drive, which the tests register, look up and remove. They pin that a name is taken by its first
// registration, that a removed drive lives on while someone holds it, and that two threads can't
// both win one name. The directory load is run twice over the same root to show how refusals are
// reported.
std::shared_ptr<Drive> drive_of(const TempDir& dir, std::string vendor, std::string_view variant = "full") {
    auto loaded = load_drive_from_dir(dir.add_variant(vendor, variant).parent_path());
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded->drive;
}

TEST(DriveManager, NamesAreExactAndRegisteredOnce) {
    TempDir dir;
    DriveManager manager;
    EXPECT_TRUE(manager.is_empty());
    auto empty = manager.get_drive("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), UkeyError::vendor_not_found(""));

    auto first = drive_of(dir, "excelsecu");
    ASSERT_TRUE(manager.register_drive("excelsecu", first));
    // The drive comes from another directory, so the refusal rests on the registered name alone,
    // and the look-up below must still return the first drive.
    auto second = manager.register_drive("excelsecu", drive_of(dir, "other"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "Invalid parameter: Vendor 'excelsecu' already loaded");
    EXPECT_EQ(*manager.get_drive("excelsecu"), first);

    EXPECT_EQ(manager.get_drive("Excelsecu").error().display(), "Vendor not found: Excelsecu");
    ASSERT_TRUE(manager.register_drive("Excelsecu", drive_of(dir, "Excelsecu")));
    ASSERT_TRUE(manager.register_drive("longmai", drive_of(dir, "longmai", "longmai")));
    EXPECT_EQ(manager.drive_count(), 3u);
    auto names = manager.list_vendors();
    // Sorted so that the check doesn't depend on the registry's order; upper case comes before
    // lower case in the expected list.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Excelsecu", "excelsecu", "longmai"}));
}

TEST(DriveManager, RemovedDriveLivesOnInItsHolders) {
    TempDir dir;
    DriveManager manager;
    ASSERT_TRUE(manager.register_drive("excelsecu", drive_of(dir, "excelsecu")));
    auto held = *manager.get_drive("excelsecu");
    EXPECT_EQ(manager.remove_drive("nobody").error(), UkeyError::vendor_not_found("nobody"));
    ASSERT_TRUE(manager.remove_drive("excelsecu"));
    EXPECT_FALSE(manager.has_vendor("excelsecu"));
    EXPECT_EQ(manager.drive_count(), 0u);
    // A count of 1 shows that the registry gave up its own reference on removal, leaving `held` as
    // the sole owner.
    EXPECT_EQ(held.use_count(), 1);
    // The library is still loaded and its tables callable.
    ULONG size = 7;
    EXPECT_EQ(held->skf_device->enum_dev(SKF_FALSE, nullptr, &size), SAR_OK);

    ASSERT_TRUE(manager.register_drive("a", drive_of(dir, "a")));
    ASSERT_TRUE(manager.register_drive("b", drive_of(dir, "b")));
    manager.clear();
    EXPECT_TRUE(manager.is_empty());
    EXPECT_TRUE(manager.list_vendors().empty());
}

TEST(DriveManager, OneOfTwoConcurrentRegistrationsWins) {
    TempDir dir;
    auto a = drive_of(dir, "a");
    auto b = drive_of(dir, "b");
    // One round may run the threads one after the other without overlap, so the race is tried 50
    // times, each with a fresh registry in which the name is free.
    for (int round = 0; round < 50; ++round) {
        DriveManager manager;
        std::latch start(2);
        std::atomic<int> wins = 0;
        auto run = [&](std::shared_ptr<Drive> drive) {
            // Neither thread goes on until both have arrived, which brings the two registrations
            // close together.
            start.arrive_and_wait();
            if (manager.register_drive("excelsecu", std::move(drive))) ++wins;
        };
        // std::thread copies its arguments, so the move inside `run` uses up the thread's own
        // pointer and `a` and `b` stay valid for the next round.
        std::thread first(run, a);
        std::thread second(run, b);
        first.join();
        second.join();
        EXPECT_EQ(wins.load(), 1);
        EXPECT_EQ(manager.drive_count(), 1u);
    }
}

TEST(DriveManager, LoadsTheLibraryDirectoryAndRefusesASecondLoad) {
    TempDir root;
    root.add_variant("excelsecu", "excelsecu");
    root.add_variant("longmai", "longmai");
    root.add_variant("broken", "no_closehandle");
    DriveManager manager;
    LogCapture logs;
    auto first = manager.load_drives_from_dir(root.path());
    ASSERT_TRUE(first) << first.error().display();
    std::sort(first->begin(), first->end());
    // The directory `broken` is left out of the result while the load as a whole succeeds, so one
    // unusable library doesn't block the others.
    EXPECT_EQ(*first, (std::vector<std::string>{"excelsecu", "longmai"}));
    const auto registered = *manager.get_drive("excelsecu");

    // Loading again is no error: names already taken are logged and left out of the returned list,
    // and the drives registered first stay in place.
    auto second = manager.load_drives_from_dir(root.path());
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->empty());
    EXPECT_EQ(*manager.get_drive("excelsecu"), registered);
    std::vector<std::string> refused;
    for (const auto& line : logs.lines()) {
        // The capture also spans the first load, so the two lines expected below show that the
        // first load logged nothing under this prefix.
        if (line.starts_with("vekta::core::manager ")) refused.push_back(line);
    }
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(refused, (std::vector<std::string>{
                           "vekta::core::manager error Failed to register drive for 'excelsecu': Invalid parameter: "
                           "Vendor 'excelsecu' already loaded",
                           "vekta::core::manager error Failed to register drive for 'longmai': Invalid parameter: "
                           "Vendor 'longmai' already loaded",
                       }));

    auto not_dir = manager.load_drives_from_dir(root.path() / "absent");
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error().kind(), UkeyErrorKind::LibraryLoad);
    // The failed load leaves the two earlier drives registered.
    EXPECT_EQ(manager.drive_count(), 2u);
}

TEST(LibraryVersion, NameAndVersion) {
    EXPECT_EQ(library_version(), "vekta v0.1.0");
}

}  // namespace
