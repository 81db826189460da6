/*
 * Exercises the registry's functions directly, with no device thread: the test keeps the stop flag
 * and the command receiver such a thread would hold. An entry owns the sender of its command
 * channel, so its removal or replacement shows at the receiver as a disconnect. The stop flag is
 * also the mark of ownership: updates and removals carry it, and one that does not belong to the
 * current entry is ignored.
 */
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "device_manager/registry.hpp"

namespace {

using namespace talv::server::device_manager;
using talv::async::RecvStatus;
using talv::server::device_thread::CommandReceiver;
using talv::server::device_thread::DeviceCommand;

struct Made {
    DeviceEntry entry;
    CommandReceiver receiver;
};

// A fresh `connecting` entry as the manager inserts it.
Made make_entry(std::string vendor, std::string device) {
    auto [sender, receiver] = talv::async::make_thread_channel<DeviceCommand>();
    // The state is left at its default, which the tests below expect to be Connecting.
    DeviceEntry entry;
    entry.command_sender = std::move(sender);
    entry.vendor = std::move(vendor);
    entry.device_name = std::move(device);
    // Each entry gets a flag object of its own. Old and new flag both read false when an entry is
    // replaced, so only the pointer tells the old thread from its successor.
    entry.stop_flag = std::make_shared<std::atomic<bool>>(false);
    return {std::move(entry), std::move(receiver)};
}

// Inserts a fresh entry and hands back its stop flag and receiver.
std::pair<StopFlag, CommandReceiver> insert(DeviceRegistry& registry, std::string vendor, std::string device) {
    auto made = make_entry(std::move(vendor), std::move(device));
    // Copied before the entry is moved into the registry; both then share one flag, so a stop
    // shows here.
    auto flag = made.entry.stop_flag;
    registry_insert_entry(registry, std::move(made.entry));
    return {flag, std::move(made.receiver)};
}

// Keyed by device name alone, so equal device names of two vendors would overwrite each other.
std::map<std::string, std::uint64_t> sequences(const DeviceRegistry& registry) {
    std::map<std::string, std::uint64_t> out;
    for (const auto& snapshot : registry_snapshot(registry)) out[snapshot.device_name] = snapshot.spawn_seq;
    return out;
}

TEST(DeviceRegistryTest, EmptyRegistryListsNothing) {
    DeviceRegistry registry;
    EXPECT_TRUE(registry_snapshot(registry).empty());
    EXPECT_TRUE(registry_vendor_states(registry, "v").empty());
    EXPECT_FALSE(registry_lookup_entry(registry, "v", "d"));
}

TEST(DeviceRegistryTest, SequenceNumbersRunToOneHundredThenReset) {
    DeviceRegistry registry;
    std::vector<CommandReceiver> keep;
    // The receivers are kept so that the channels stay open, as with living threads.
    for (int i = 1; i <= 100; ++i) keep.push_back(insert(registry, "v", "d" + std::to_string(i)).second);
    auto seq = sequences(registry);
    for (int i = 1; i <= 100; ++i) EXPECT_EQ(seq["d" + std::to_string(i)], static_cast<std::uint64_t>(i));

    // The 101st insertion sets the hundred older entries to 0 and takes 1 itself; the next one
    // goes on with 2.
    keep.push_back(insert(registry, "v", "d101").second);
    seq = sequences(registry);
    for (int i = 1; i <= 100; ++i) EXPECT_EQ(seq["d" + std::to_string(i)], 0u);
    EXPECT_EQ(seq["d101"], 1u);
    keep.push_back(insert(registry, "v", "d102").second);
    EXPECT_EQ(sequences(registry)["d102"], 2u);
}

TEST(DeviceRegistryTest, ReadyAndFailedChangeOnlyTheirFields) {
    DeviceRegistry registry;
    auto [flag, receiver] = insert(registry, "v", "d");
    // The failure is set first, to leave an error behind that the ready call must preserve.
    registry_set_failed(registry, "v", "d", DeviceState::Failed, "connect: x", flag);
    registry_set_ready(registry, "v", "d", DeviceState::Ready, "APP", std::nullopt, flag);
    auto route = registry_lookup_entry(registry, "v", "d");
    ASSERT_TRUE(route);
    EXPECT_EQ(route->state, DeviceState::Ready);
    EXPECT_EQ(route->app_name, "APP");
    EXPECT_EQ(route->container_name, std::nullopt);
    EXPECT_EQ(route->error, "connect: x");  // set_ready leaves the error alone

    // The route is a copy whose sender reaches the thread's channel.
    registry_set_ready(registry, "v", "d", DeviceState::Ready, "OTHER", "c", flag);
    EXPECT_EQ(route->app_name, "APP");
    ASSERT_TRUE(route->command_sender.send(DeviceCommand{.id = "1", .op = "x"}));
    EXPECT_EQ(receiver.try_recv()->id, "1");
}

TEST(DeviceRegistryTest, UpdatesOfARemovedKeyCreateNothing) {
    DeviceRegistry registry;
    auto [flag, receiver] = insert(registry, "v", "d");
    // Removal with the entry's own flag succeeds; the three calls after it find no key and must
    // not bring one back.
    registry_remove_entry(registry, "v", "d", flag);
    registry_set_ready(registry, "v", "d", DeviceState::Ready, "APP", std::nullopt, flag);
    registry_set_failed(registry, "v", "d", DeviceState::Failed, "e", flag);
    registry_stop_entry(registry, "v", "d");
    EXPECT_TRUE(registry_snapshot(registry).empty());
    // The last sender went with the entry.
    EXPECT_EQ(receiver.recv_for(std::chrono::seconds(5)).status, RecvStatus::Disconnected);
}

TEST(DeviceRegistryTest, StopRaisesTheFlagAndKeepsTheEntryListed) {
    DeviceRegistry registry;
    auto [flag, receiver] = insert(registry, "v", "d");
    registry_stop_entry(registry, "v", "d");
    EXPECT_TRUE(flag->load());
    ASSERT_EQ(registry_snapshot(registry).size(), 1u);
}

TEST(DeviceRegistryTest, RemoveMatchingTakesOnlyAbsentFailedEntriesOfTheVendor) {
    DeviceRegistry registry;
    std::vector<CommandReceiver> keep;
    // Brings a new entry to the wanted state through the registry's own calls; for Connecting
    // neither runs, since an entry starts there.
    auto add = [&](std::string vendor, std::string device, DeviceState state) {
        auto [flag, receiver] = insert(registry, vendor, device);
        keep.push_back(std::move(receiver));
        if (state == DeviceState::Failed) registry_set_failed(registry, vendor, device, state, "e", flag);
        if (state == DeviceState::Ready) registry_set_ready(registry, vendor, device, state, "A", std::nullopt, flag);
    };
    add("A", "d1", DeviceState::Failed);
    add("A", "d2", DeviceState::Failed);
    add("A", "d3", DeviceState::Ready);
    add("A", "d4", DeviceState::Connecting);
    add("B", "d2", DeviceState::Failed);

    // The list names the devices still present. A/d1 is on it, A/d3 and A/d4 have not failed and
    // B/d2 has another vendor, so A/d2 alone goes.
    registry_remove_matching(registry, "A", {"d1"});
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& s : registry_snapshot(registry)) out.push_back(s.vendor + "/" + s.device_name);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"A/d1", "A/d3", "A/d4", "B/d2"}));
    // With nothing present A/d1 goes too, while the ready and connecting entries stay.
    registry_remove_matching(registry, "A", {});
    EXPECT_EQ(names(), (std::vector<std::string>{"A/d3", "A/d4", "B/d2"}));

    auto states = registry_vendor_states(registry, "A");
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, (std::vector<std::pair<std::string, DeviceState>>{{"d3", DeviceState::Ready},
                                                                        {"d4", DeviceState::Connecting}}));
}

TEST(DeviceRegistryTest, ReplacementReleasesTheOldSenderAndLeavesItsFlag) {
    DeviceRegistry registry;
    auto [old_flag, old_receiver] = insert(registry, "v", "d");
    auto [new_flag, new_receiver] = insert(registry, "v", "d");
    // The old thread can learn of its replacement from the closed channel, not from its flag.
    EXPECT_EQ(old_receiver.recv_for(std::chrono::seconds(5)).status, RecvStatus::Disconnected);
    EXPECT_FALSE(old_flag->load());
    ASSERT_EQ(registry_snapshot(registry).size(), 1u);
    // A replacement counts as a new insertion: there is one entry, but its number is 2.
    EXPECT_EQ(registry_snapshot(registry)[0].spawn_seq, 2u);
}

TEST(DeviceRegistryTest, AnOldThreadsCleanUpLeavesItsSuccessorAlone) {
    DeviceRegistry registry;
    auto [old_flag, old_receiver] = insert(registry, "v", "d");
    // Leaves a failed entry with an error, so the checks below also show that the replacement
    // starts blank.
    registry_set_failed(registry, "v", "d", DeviceState::Failed, "connect: x", old_flag);
    auto [new_flag, new_receiver] = insert(registry, "v", "d");

    // The old thread finishes late: none of its updates reach the new entry.
    registry_set_ready(registry, "v", "d", DeviceState::Ready, "APP", "c", old_flag);
    registry_set_failed(registry, "v", "d", DeviceState::Failed, "late", old_flag);
    registry_remove_entry(registry, "v", "d", old_flag);
    auto route = registry_lookup_entry(registry, "v", "d");
    ASSERT_TRUE(route);
    EXPECT_EQ(route->state, DeviceState::Connecting);
    EXPECT_EQ(route->error, std::nullopt);
    EXPECT_EQ(route->app_name, std::nullopt);

    // The same key with the current flag is removed, so above it was the flag that made the
    // difference.
    registry_remove_entry(registry, "v", "d", new_flag);
    EXPECT_FALSE(registry_lookup_entry(registry, "v", "d"));
}

TEST(DeviceRegistryTest, ListingObjectHasSixMembersInKeyOrder) {
    // The 3 is the sequence number, the one of these seven values that is left out of the object.
    // Empty optionals appear as null instead of being dropped, and the dump has its keys sorted.
    DeviceSnapshot ready{"Key A", "softskf", "APP", std::nullopt, std::nullopt, 3, DeviceState::Ready};
    EXPECT_EQ(device_entry_to_json(ready).dump(),
              R"({"app_name":"APP","container_name":null,"device_name":"Key A","error":null,"state":"ready",)"
              R"("vendor":"softskf"})");
    DeviceSnapshot failed{"d", "v", std::nullopt, std::nullopt, "设备无应用", 1, DeviceState::Failed};
    EXPECT_EQ(device_entry_to_json(failed)["error"], "设备无应用");
    EXPECT_EQ(device_entry_to_json(failed)["state"], "failed");
    EXPECT_EQ(device_state_text(DeviceState::Connecting), "connecting");
}

}  // namespace
