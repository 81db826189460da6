// Finding and loading each vendor's library in private library directories holding token copies.

#include <gtest/gtest.h>

#include "support.hpp"
#include "vekta/loader.hpp"

namespace {

using namespace vekta;
using vekta::test::LogCapture;
using vekta::test::TempDir;
namespace fs = std::filesystem;

// Besides collecting the names, this checks that the drive object and its LoadedDrive agree on the
// vendor, and that the caller holds the sole reference to the drive. The checks are EXPECTs, so
// the list comes back whole even when one fails.
std::vector<std::string> names_of(const std::vector<LoadedDrive>& drives) {
    std::vector<std::string> names;
    for (const auto& loaded : drives) {
        EXPECT_EQ(loaded.drive->vendor_name, loaded.vendor_name);
        EXPECT_EQ(loaded.drive.use_count(), 1);
        names.push_back(loaded.vendor_name);
    }
    return names;
}

// The sub-directory names in the order the system lists them.
std::vector<std::string> listing_order(const fs::path& root) {
    std::vector<std::string> names;
    // The standard leaves this order unspecified, so tests compare against a fresh listing of the
    // same unchanged directory and not against a sorted or written-out list.
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    return names;
}

// The tail of the search's error text when a directory holds nothing worth trying, as opposed to
// files that were tried and failed to load.
const std::string kNoCandidate = "No matching library file found. Expected: skf.so, skf*, or any *.so file.";

TEST(LoadDrives, RootGivesEveryLoadableVendorInListingOrder) {
    TempDir root;
    root.add_variant("excelsecu", "excelsecu");
    root.add_variant("longmai", "longmai", "token_api.so");  // found by the extension alone
    // Upper-case prefix and extension: on a case-sensitive file system this is not the fixed name
    // skf.so, so finding it shows that matching ignores case.
    root.add_variant("feitian", "full", "SKF_x64.SO");
    root.add_file("feitian/readme.txt");
    root.add_file("notes.txt");  // a plain file in the root is no vendor
    LogCapture logs;
    auto drives = load_drives(DriveSource{DriveSource::RootDir{root.path()}});
    ASSERT_TRUE(drives) << drives.error().display();
    EXPECT_EQ(names_of(*drives), listing_order(root.path()));
    for (const auto& loaded : *drives) {
        // The path of the loaded library tells which file in the vendor directory was chosen.
        const auto file = loaded.drive->library->path().filename();
        if (loaded.vendor_name == "longmai") {
            EXPECT_EQ(file, "token_api.so");
        } else if (loaded.vendor_name == "feitian") {
            EXPECT_EQ(file, "SKF_x64.SO");
        }
    }
    // Neither the text file beside feitian's library nor the one in the root may cause a warning.
    EXPECT_TRUE(logs.lines().empty());
}

TEST(LoadDrives, FailingVendorsAreLoggedAndSkipped) {
    TempDir root;
    root.add_variant("good", "full");
    root.add_variant("broken", "no_devauth");
    // A directory without files still counts as a vendor; it fails in the search, while "broken"
    // fails later, at symbol lookup.
    fs::create_directories(root.path() / "empty");
    LogCapture logs;
    auto drives = load_drives_from_root(root.path());
    ASSERT_TRUE(drives);
    EXPECT_EQ(names_of(*drives), std::vector<std::string>{"good"});
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    const auto broken = (root.path() / "broken").string();
    const auto empty = (root.path() / "empty").string();
    // Warnings follow the listing order, which is not fixed, so the loop tells them apart by their
    // text and not by position.
    for (const auto& line : lines) {
        // The slash and closing quote tie the match to the end of the quoted directory, so a
        // temporary path that happens to contain the word cannot match.
        if (line.find("/broken'") != std::string::npos) {
            EXPECT_TRUE(
                line.starts_with(fmt::format("vekta::core::drive_loader warning Failed to load drive from dir "
                                             "'{}': Symbol not found: Failed to load symbol 'SKF_DevAuth'",
                                             broken)))
                << line;
        } else {
            // The directory appears twice: once from the warning, once from the search's own error
            // text inside it.
            EXPECT_EQ(line, fmt::format("vekta::core::drive_loader warning Failed to load drive from dir '{}': "
                                        "Library load error: No SKF library loaded from {}. {}",
                                        empty, empty, kNoCandidate));
        }
    }
}

TEST(LoadDrives, RootEdges) {
    TempDir root;
    // A root without vendors is a success with an empty list; the error is kept for a root that is
    // not a directory.
    auto empty = load_drives_from_root(root.path());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    const auto file = root.add_file("lib");
    // An existing plain file and a path that does not exist give the same error.
    for (const auto& path : {file, root.path() / "absent"}) {
        auto not_dir = load_drives(DriveSource{DriveSource::RootDir{path}});
        ASSERT_FALSE(not_dir);
        EXPECT_EQ(not_dir.error().display(), "Library load error: Not a directory: " + path.string());
    }
}

TEST(LoadDrives, VendorDirAndLibraryForms) {
    TempDir root;
    const auto library = root.add_variant("excelsecu", "full");
    // With the trailing slash, the path's filename() is empty, yet the vendor must still be named
    // after the directory.
    auto dir = load_drives(DriveSource{DriveSource::VendorDir{root.path() / "excelsecu/"}});
    ASSERT_TRUE(dir) << dir.error().display();
    EXPECT_EQ(names_of(*dir), std::vector<std::string>{"excelsecu"});

    // The name comes back as the caller gave it; the parent directory "excelsecu" is not used in
    // its place.
    auto unnamed = load_drives(DriveSource{DriveSource::Library{"", library}});
    ASSERT_TRUE(unnamed) << unnamed.error().display();
    EXPECT_EQ(names_of(*unnamed), std::vector<std::string>{""});

    // With a single library requested, the failure is returned to the caller, not logged and
    // skipped as under a root.
    auto missing = load_drives(DriveSource{DriveSource::Library{"x", root.path() / "none.so"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "Library load error: Library not found: " + (root.path() / "none.so").string());

    // The path exists, but its last part is "..", which gives no vendor name, so it is refused as
    // a parameter error.
    auto no_name = load_drive_from_dir(root.path() / "excelsecu/..");
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().display(), "Invalid parameter: Invalid vendor directory path");
}

// What the search tries in a vendor directory, and the texts of its failures.
TEST(FindLibrary, CandidatesAndFailureTexts) {
    struct Case {
        std::string_view what;
        std::vector<std::string> text_files;  // files holding text, not a library
        std::vector<std::string> dirs;
        std::vector<std::string> failed;  // the file names of the failure texts, in order
    };
    // The steps are the fixed name, the skf prefix and the .so extension, and a file is tried
    // again in each step it matches: skf.so gives three failures, the Kelvin-sign name two (prefix
    // and extension), token.So one. In the first case nothing qualifies: a wrong extension, a bare
    // ".so", which has no extension for std::filesystem, a name that is not valid UTF-8, and a
    // directory.
    const Case cases[] = {
        {"no candidates", {"skf.so.bak", ".so", "readme.txt", "skf\xFF.so"}, {"skf_old.so"}, {}},
        {"a text file named skf.so is tried by all three steps", {"skf.so"}, {}, {"skf.so", "skf.so", "skf.so"}},
        {"a Kelvin sign lower-cases to k",
         {"s\xE2\x84\xAA"
          "F_api.so"},
         {},
         {"s\xE2\x84\xAA"
          "F_api.so",
          "s\xE2\x84\xAA"
          "F_api.so"}},
        {"only the extension matches", {"token.So"}, {}, {"token.So"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        const auto dir = root.path() / "vendor";
        fs::create_directories(dir);
        for (const auto& name : c.text_files) root.add_file(fs::path("vendor") / name);
        for (const auto& name : c.dirs) fs::create_directories(dir / name);
        auto library = find_and_load_skf_library(dir);
        ASSERT_FALSE(library);
        const auto& text = *library.error().text();
        const auto prefix = fmt::format("No SKF library loaded from {}. ", dir.string());
        ASSERT_TRUE(text.starts_with(prefix)) << text;
        if (c.failed.empty()) {
            EXPECT_EQ(text.substr(prefix.size()), kNoCandidate);
            continue;
        }
        std::vector<std::string> expected;
        for (const auto& name : c.failed) {
            expected.push_back(fmt::format("{}: Library load error: Failed to load library: dlopen failed: {}", name,
                                           (dir / name).string()));
        }
        // dlerror's text follows the path; compare up to it.
        const auto detail = text.substr(prefix.size());
        const std::string lead = "Found candidate library file(s) but failed to load: ";
        ASSERT_TRUE(detail.starts_with(lead)) << detail;
        std::vector<std::string> parts;
        // Splits the failures at "; ". For "A; B" the first round takes A and moves two characters
        // past the separator; the second finds none, takes the rest and ends the loop by setting
        // the position to npos. The split relies on "; " not occurring inside a failure's own
        // text.
        for (std::size_t at = lead.size(); at != std::string::npos;) {
            const auto next = detail.find("; ", at);
            parts.push_back(detail.substr(at, next == std::string::npos ? next : next - at));
            at = next == std::string::npos ? next : next + 2;
        }
        // Has to stop the test on a mismatch, because the next loop indexes expected by the
        // positions of parts.
        ASSERT_EQ(parts.size(), expected.size()) << detail;
        for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_TRUE(parts[i].starts_with(expected[i])) << parts[i];
    }
}

// A library found by the fixed name loads before any other candidate is looked at.
TEST(FindLibrary, FixedNameFirst) {
    TempDir root;
    // Both files are loadable and both match the skf prefix, so the returned path shows which step
    // won.
    root.add_variant("vendor", "longmai", "skf_a.so");
    const auto fixed = root.add_variant("vendor", "full");
    auto library = find_and_load_skf_library(root.path() / "vendor");
    ASSERT_TRUE(library) << library.error().display();
    EXPECT_EQ((*library)->path(), fixed);
}

}  // namespace
