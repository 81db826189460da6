/*
 * Drives the link's shared state directly, with no socket and no running loop. Device lists go in
 * through store_device_list and remove_device_from_state, and copies to check come back through
 * read_device_state and read_link_status. Each test that needs a state makes its own with
 * new_link_state, but inside a test the steps build on one another, so moving one changes what the
 * later expectations prove. Verified PINs are reached through the state object itself and are
 * looked up by device key and scope together.
 */
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "services/ws_client/link_state.hpp"

namespace {

using namespace talv::services::ws_client;
using talv::state::PinScope;

const DeviceKey kA{"longmai", "A"};
const DeviceKey kB{"excelsecu", "B"};

TEST(LinkState, FreshStateIsConnectingAndEmpty) {
    auto link = new_link_state();
    auto status = read_link_status(*link);
    EXPECT_EQ(status.connection_state, ConnectionState::Connecting);
    EXPECT_FALSE(status.retry_in_secs);
    EXPECT_FALSE(status.status_message);
    auto devices = read_device_state(*link);
    EXPECT_TRUE(devices.ready_devices.empty());
    EXPECT_FALSE(devices.selected_device);
    EXPECT_FALSE(devices.inserted);
    EXPECT_FALSE(link->ukey_pin_verified.contains(DeviceKey{"v", "d"}, PinScope::local_programs()));
}

TEST(LinkState, SelectionFollowsStoredListsAndRemovals) {
    auto link = new_link_state();
    // With nothing selected yet, storing a list selects its first entry, here kA.
    store_device_list(*link, {kA, kB}, true);
    EXPECT_EQ(read_device_state(*link).selected_device, kA);
    // The order is reversed on purpose: a rule of "take the first" would now give kB, so staying
    // on kA shows that a selection still in the list is kept.
    store_device_list(*link, {kB, kA}, true);
    EXPECT_EQ(read_device_state(*link).selected_device, kA);
    // The selected kA is no longer listed, so the selection moves to the first entry of the new
    // list.
    store_device_list(*link, {kB}, true);
    EXPECT_EQ(read_device_state(*link).selected_device, kB);

    // Equal only by name (other vendor) does not keep the selection.
    store_device_list(*link, {kA, DeviceKey{"other", "B"}}, true);
    EXPECT_EQ(read_device_state(*link).selected_device, kA);

    // Removal matches by name alone and keeps `inserted` while something is left.
    store_device_list(*link, {kA, kB, DeviceKey{"other", "A"}}, true);
    remove_device_from_state(*link, "A");
    auto state = read_device_state(*link);
    EXPECT_EQ(state.ready_devices, std::vector<DeviceKey>{kB});
    // Removing the selected device leaves nothing selected although kB is still ready; only a
    // newly stored list picks a replacement.
    EXPECT_FALSE(state.selected_device);
    EXPECT_TRUE(state.inserted);

    // A removal that matches nothing leaves the list alone but still counts as one write, so a
    // higher version does not prove that the content changed.
    auto version = link->device_state.version();
    remove_device_from_state(*link, "missing");
    EXPECT_EQ(link->device_state.version(), version + 1);
    EXPECT_EQ(read_device_state(*link).ready_devices, std::vector<DeviceKey>{kB});

    remove_device_from_state(*link, "B");
    EXPECT_FALSE(read_device_state(*link).inserted);

    // Selects kA again first, since the removals above left no selection for the empty list to
    // clear.
    store_device_list(*link, {kA}, true);
    store_device_list(*link, {}, false);
    EXPECT_FALSE(read_device_state(*link).selected_device);
}

TEST(LinkState, KeepReadyDeviceTakesOnlyWellFormedReadyEntries) {
    struct Case {
        const char* name;
        const char* entry;
        bool kept;
    };
    // Only the exact text "ready" with string values for vendor and device_name gives a key; a
    // wrong type or a missing name gives an empty result instead of an exception.
    const Case cases[] = {
        {"ready", R"({"state":"ready","vendor":"v","device_name":"d","app_name":null})", true},
        {"letter case", R"({"state":"Ready","vendor":"v","device_name":"d"})", false},
        {"connecting", R"({"state":"connecting","vendor":"v","device_name":"d"})", false},
        {"numeric vendor", R"({"state":"ready","vendor":7,"device_name":"d"})", false},
        {"no device name", R"({"state":"ready","vendor":"v"})", false},
        {"not an object", R"(["ready","v","d"])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = keep_ready_device(nlohmann::json::parse(c.entry));
        EXPECT_EQ(key.has_value(), c.kept);
        if (key) {
            EXPECT_EQ(*key, (DeviceKey{"v", "d"}));
        }
    }
}

TEST(LinkState, PinFlagAndDebugForm) {
    auto link = new_link_state();
    const auto local = PinScope::local_programs();
    const DeviceKey a{"v", "a"}, b{"v", "b"}, a_other_vendor{"w", "a"};
    link->ukey_pin_verified.insert(a, local);
    link->ukey_pin_verified.insert(b, local);
    EXPECT_TRUE(link->ukey_pin_verified.contains(a, local));
    EXPECT_FALSE(link->ukey_pin_verified.contains(a_other_vendor, local));
    // erase tells whether it removed anything: true for the held key, false when repeated. clear
    // follows the same rule below, true while b is held and false once the set is empty.
    EXPECT_TRUE(link->ukey_pin_verified.erase(a));
    EXPECT_FALSE(link->ukey_pin_verified.erase(a));
    EXPECT_TRUE(link->ukey_pin_verified.contains(b, local));
    EXPECT_TRUE(link->ukey_pin_verified.clear());
    EXPECT_FALSE(link->ukey_pin_verified.contains(b, local));
    EXPECT_FALSE(link->ukey_pin_verified.clear());

    // A removal names the device only: every vendor's key of that name goes, others stay.
    link->ukey_pin_verified.insert(a, local);
    link->ukey_pin_verified.insert(a_other_vendor, local);
    link->ukey_pin_verified.insert(b, local);
    EXPECT_TRUE(link->ukey_pin_verified.erase_device("a"));
    EXPECT_FALSE(link->ukey_pin_verified.contains(a, local) || link->ukey_pin_verified.contains(a_other_vendor, local));
    EXPECT_TRUE(link->ukey_pin_verified.contains(b, local));
    EXPECT_FALSE(link->ukey_pin_verified.erase_device("a"));
    // The quote inside the vendor is escaped in the output, so v"x is printed as v\"x and the end
    // of the field stays clear.
    EXPECT_EQ(debug_string(DeviceKey{"v\"x", "d"}), R"(DeviceKey { vendor: "v\"x", device_name: "d" })");
}

// A verification is kept for the scope it was typed for: another origin, no origin and an empty
// origin are scopes of their own, and the opaque origin "null" keeps none. Clearing a key (the
// token ended its login) or a device clears it in every scope.
TEST(LinkState, PinFlagPerOrigin) {
    auto link = new_link_state();
    const DeviceKey a{"v", "a"}, b{"v", "b"};
    const auto bank = PinScope::of_origin("https://bank.example"), shop = PinScope::of_origin("https://shop.example"),
               local = PinScope::local_programs(), empty = PinScope::of_origin(""),
               opaque = PinScope::of_origin("null");
    link->ukey_pin_verified.insert(a, bank);
    EXPECT_TRUE(link->ukey_pin_verified.contains(a, bank));
    // Only the bank scope holds the key at this point, so a hit here would mean that one scope's
    // verification leaks into another.
    for (const auto& other : {shop, local, empty, opaque}) EXPECT_FALSE(link->ukey_pin_verified.contains(a, other));
    // The lookup above could not show this, as nothing had been inserted under the opaque origin;
    // the insert is accepted without complaint and stores nothing.
    link->ukey_pin_verified.insert(a, opaque);
    EXPECT_FALSE(link->ukey_pin_verified.contains(a, opaque));

    link->ukey_pin_verified.insert(a, local);
    link->ukey_pin_verified.insert(b, shop);
    // Key a is held for bank and for local; a single erase, which takes no scope, drops both and
    // leaves b in the shop scope.
    EXPECT_TRUE(link->ukey_pin_verified.erase(a));
    EXPECT_FALSE(link->ukey_pin_verified.contains(a, bank) || link->ukey_pin_verified.contains(a, local));
    EXPECT_TRUE(link->ukey_pin_verified.contains(b, shop));
    // Puts a back so that removing device b has a neighbour which must survive it.
    link->ukey_pin_verified.insert(a, bank);
    EXPECT_TRUE(link->ukey_pin_verified.erase_device("b"));
    EXPECT_FALSE(link->ukey_pin_verified.contains(b, shop));
    EXPECT_TRUE(link->ukey_pin_verified.contains(a, bank));
}

}  // namespace
