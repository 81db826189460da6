// The USB-key PIN on its way to the sidecar: no copy of it that the client makes is freed unwiped.
// Every block freed meanwhile is searched for the PIN through the address sanitizer's free hook;
// the sidecar is a stub in a process of its own, so every block seen is the client's.

#include <string.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (GCC ships no header for it).
extern "C" {
std::size_t __sanitizer_get_allocated_size(const volatile void* block);
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, std::size_t),
                                              void (*on_free)(const volatile void*));
}
#endif

#include "../ws_client/link_support.hpp"
#include "api_server/ukey_pin.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPin = "W1ped-8315";

std::atomic<bool> g_watching{false};
std::atomic<int> g_unwiped{0};

#if defined(__SANITIZE_ADDRESS__)
void on_malloc(const volatile void*, std::size_t) {}
void on_free(const volatile void* block) {
    if (!g_watching.load(std::memory_order_relaxed) || block == nullptr) return;
    const void* start = const_cast<const void*>(block);
    if (::memmem(start, __sanitizer_get_allocated_size(start), kPin.data(), kPin.size()) != nullptr) g_unwiped.fetch_add(1);
}
#endif

TEST(UkeyPin, NoCopyOfThePinIsFreedUnwiped) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the address sanitizer's free hook";
#else
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    ASSERT_TRUE(hooked);
    talv::testing::LogCapture logs;
    const auto port = talv::test::free_port();
    talv::test::ScopedEnv stub_port("TALV_STUB_PORT", std::to_string(port));
    talv::test::Stub sidecar(TALV_SIDECAR_STUB, "answer");
    ASSERT_GT(sidecar.pid, 0);
    talv::test::LinkWorld world;
    world.cells.sidecar_pid->store(static_cast<std::uint32_t>(sidecar.pid));
    world.start(port);
    ASSERT_TRUE(logs.wait_for("刷新已建会话设备完成", 1, 30s));

    // Device names of every length up to 96: at some of them the frame outgrows its text buffer
    // after the PIN has been written into it.
    for (std::size_t length = 1; length <= 96; ++length) {
        SCOPED_TRACE(length);
        g_unwiped.store(0);
        g_watching.store(true);
        auto verified = world.run(
            talv::api_server::request_verify_pin(*world.client, "v", std::string(length, 'd'), codec::SecretString(kPin)));
        g_watching.store(false);
        ASSERT_TRUE(verified) << verified.error();
        EXPECT_EQ(g_unwiped.load(), 0);
    }
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kPin), std::string::npos) << line;
#endif
}

// A call that ends before its frame is sent (here: no link yet) wipes the frame all the same.
TEST(UkeyPin, AFrameThatIsNeverSentIsWiped) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the address sanitizer's free hook";
#else
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    ASSERT_TRUE(hooked);
    talv::test::LinkWorld world;
    g_unwiped.store(0);
    g_watching.store(true);
    auto verified = world.run(
        talv::api_server::request_verify_pin(*world.client, "v", std::string(40, 'd'), codec::SecretString(kPin)));
    g_watching.store(false);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), "发送 WS 请求失败: WebSocket 未连接");
    EXPECT_EQ(g_unwiped.load(), 0);
#endif
}

}  // namespace
