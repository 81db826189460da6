#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "services/ws_client/link_state.hpp"

namespace {

using namespace talv::services::ws_client;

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
    EXPECT_FALSE(is_ukey_pin_verified(*link, DeviceKey{"v", "d"}));
}

TEST(LinkState, SelectionFollowsStoredListsAndRemovals) {
    auto link = new_link_state();
    store_device_list(*link, {kA, kB}, true);
    EXPECT_EQ(read_device_state(*link).selected_device, kA);
    store_device_list(*link, {kB, kA}, true);
    EXPECT_EQ(read_device_state(*link).selected_device, kA);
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
    EXPECT_FALSE(state.selected_device);
    EXPECT_TRUE(state.inserted);

    auto version = link->device_state.version();
    remove_device_from_state(*link, "missing");
    EXPECT_EQ(link->device_state.version(), version + 1);
    EXPECT_EQ(read_device_state(*link).ready_devices, std::vector<DeviceKey>{kB});

    remove_device_from_state(*link, "B");
    EXPECT_FALSE(read_device_state(*link).inserted);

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
    const DeviceKey a{"v", "a"}, b{"v", "b"}, a_other_vendor{"w", "a"};
    set_ukey_pin_verified(*link, a);
    set_ukey_pin_verified(*link, b);
    EXPECT_TRUE(is_ukey_pin_verified(*link, a));
    EXPECT_FALSE(is_ukey_pin_verified(*link, a_other_vendor));
    EXPECT_TRUE(clear_ukey_pin_verified(*link, a));
    EXPECT_FALSE(clear_ukey_pin_verified(*link, a));
    EXPECT_TRUE(is_ukey_pin_verified(*link, b));
    EXPECT_TRUE(clear_all_ukey_pin_verified(*link));
    EXPECT_FALSE(is_ukey_pin_verified(*link, b));
    EXPECT_FALSE(clear_all_ukey_pin_verified(*link));

    // A removal names the device only: every vendor's key of that name goes, others stay.
    set_ukey_pin_verified(*link, a);
    set_ukey_pin_verified(*link, a_other_vendor);
    set_ukey_pin_verified(*link, b);
    EXPECT_TRUE(clear_ukey_pin_verified_for_device(*link, "a"));
    EXPECT_FALSE(is_ukey_pin_verified(*link, a) || is_ukey_pin_verified(*link, a_other_vendor));
    EXPECT_TRUE(is_ukey_pin_verified(*link, b));
    EXPECT_FALSE(clear_ukey_pin_verified_for_device(*link, "a"));
    EXPECT_EQ(debug_string(DeviceKey{"v\"x", "d"}), R"(DeviceKey { vendor: "v\"x", device_name: "d" })");
}

// A verification is kept for the scope it was typed for: another origin, no origin and an empty
// origin are scopes of their own, and the opaque origin "null" keeps none. Clearing a key (the
// token ended its login) or a device clears it in every scope.
TEST(LinkState, PinFlagPerOrigin) {
    using talv::services::ws_client::PinScope;
    auto link = new_link_state();
    const DeviceKey a{"v", "a"}, b{"v", "b"};
    const PinScope bank{"https://bank.example"}, shop{"https://shop.example"}, local{}, empty{""}, opaque{"null"};
    set_ukey_pin_verified(*link, a, bank);
    EXPECT_TRUE(is_ukey_pin_verified(*link, a, bank));
    for (const auto& other : {shop, local, empty, opaque}) EXPECT_FALSE(is_ukey_pin_verified(*link, a, other));
    set_ukey_pin_verified(*link, a, opaque);
    EXPECT_FALSE(is_ukey_pin_verified(*link, a, opaque));

    set_ukey_pin_verified(*link, a, local);
    set_ukey_pin_verified(*link, b, shop);
    EXPECT_TRUE(clear_ukey_pin_verified(*link, a));
    EXPECT_FALSE(is_ukey_pin_verified(*link, a, bank) || is_ukey_pin_verified(*link, a, local));
    EXPECT_TRUE(is_ukey_pin_verified(*link, b, shop));
    set_ukey_pin_verified(*link, a, bank);
    EXPECT_TRUE(clear_ukey_pin_verified_for_device(*link, "b"));
    EXPECT_FALSE(is_ukey_pin_verified(*link, b, shop));
    EXPECT_TRUE(is_ukey_pin_verified(*link, a, bank));
}

}  // namespace
