// Device events: the blocking wait, inserts and removals, cancels (also kept for the next wait), held
// waits, pushed events, the queue's bound, and the control socket seen from another process.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "fixture.hpp"

namespace {

using namespace softskf::testing;
using namespace std::chrono_literals;

// Caps each single wait in these tests. A passing run moves on as soon as the awaited state is
// there, so only a failure spends the full ten seconds.
constexpr auto kBound = 10s;

struct WaitResult {
    ULONG code = 0;
    std::string name;
    ULONG length = 0;
    ULONG kind = 0;
};

// The length goes in as `capacity` and comes back as whatever the library reports. A caller may
// pass less than 256 to force a short buffer, but not more, because the array behind it has 256
// bytes.
WaitResult wait_event(const TokenCopy& copy, ULONG capacity = 256) {
    WaitResult result;
    char name[256] = {};
    result.length = capacity;
    result.code = SKF_FN(copy, SKF_WaitForDevEvent)(name, &result.length, &result.kind);
    // The reported length may exceed the buffer: for an event pushed with length 300 the copy
    // stops at 256, so it does not read past `name`. On failure the name stays empty, while the
    // length and kind are still handed back.
    if (result.code == SAR_OK) result.name.assign(name, std::min<ULONG>(result.length, capacity));
    return result;
}

std::future<WaitResult> start_wait(const TokenCopy& copy) {
    // A deferred launch would not call the library until get(), and wait_blocked would then see no
    // waiter. The lambda refers to `copy`, which must therefore outlive the thread.
    return std::async(std::launch::async, [&copy] { return wait_event(copy); });
}

WaitResult finish(const TokenCopy& copy, std::future<WaitResult>& wait) {
    if (wait.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "the wait did not return";
        // Release it, so the test ends instead of hanging on the thread.
        copy.control({{"cmd", "release_wait"}});
        // The hold is lifted before this cancel, because a held wait does not end on a cancel
        // alone.
        SKF_FN(copy, SKF_CancelWaitForDevEvent)();
        wait.get();
        return {};
    }
    return wait.get();
}

// Polls the token's status until `done` holds for it, at most kBound.
template <class Done>
void wait_status(const TokenCopy& copy, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    // The status is read at least once, so a state already reached returns at once without a
    // yield.
    while (!done(copy.expect_ok({{"cmd", "status"}}))) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "status never reached: " << copy.control({{"cmd", "status"}}).dump();
            return;
        }
        std::this_thread::yield();
    }
}

void wait_blocked(const TokenCopy& copy) {
    // Tests call this between starting a wait and acting on it. Without it the event could be
    // queued, or the cancel kept, before the thread blocks, and the test would no longer cover a
    // blocked wait.
    wait_status(copy, [](const Json& status) { return status["waiters"] == 1; });
}

class Events : public ::testing::Test {
protected:
    void SetUp() override { copy.load_state(standard_state()); }
    TokenCopy copy;
};

TEST_F(Events, BlockedWaitReturnsOnInsert) {
    auto wait = start_wait(copy);
    wait_blocked(copy);
    copy.expect_ok({{"cmd", "insert"}, {"device", "Key B"}});
    const WaitResult result = finish(copy, wait);
    EXPECT_EQ(result.code, SAR_OK);
    EXPECT_EQ(result.kind, SKF_DEV_EVENT_INSERTED);
    EXPECT_EQ(result.name, "Key B");
    // The length counts the five characters of "Key B" without a terminator.
    EXPECT_EQ(result.length, 5u);
}

TEST_F(Events, OnlyRealChangesQueueEvents) {
    copy.expect_ok({{"cmd", "insert"}, {"device", "Key A"}});  // already present
    copy.expect_ok({{"cmd", "remove"}, {"device", "Key B"}});  // already absent
    EXPECT_EQ(copy.expect_ok({{"cmd", "status"}})["queued_events"], 0);
    copy.expect_ok({{"cmd", "remove"}, {"device", "Key A"}});
    copy.expect_ok({{"cmd", "insert"}, {"device", "Key B"}});
    // No wait was pending when these two changes were made, so both were queued and come out in
    // the order they happened.
    const WaitResult removed = wait_event(copy);
    const WaitResult inserted = wait_event(copy);
    EXPECT_EQ(removed.kind, SKF_DEV_EVENT_REMOVED);
    EXPECT_EQ(removed.name, "Key A");
    EXPECT_EQ(inserted.kind, SKF_DEV_EVENT_INSERTED);
    EXPECT_EQ(inserted.name, "Key B");
    ULONG size = 0;
    EXPECT_EQ(SKF_FN(copy, SKF_EnumDev)(SKF_TRUE, nullptr, &size), SAR_OK);
    // Five characters, their NUL and the NUL that closes the list.
    EXPECT_EQ(size, 7u);  // "Key B" only
    // A loaded state starts with an empty queue.
    copy.expect_ok({{"cmd", "remove"}, {"device", "Key B"}});
    copy.load_state(standard_state());
    EXPECT_EQ(copy.expect_ok({{"cmd", "status"}})["queued_events"], 0);
}

TEST_F(Events, CancelReleasesABlockedWait) {
    auto wait = start_wait(copy);
    wait_blocked(copy);
    EXPECT_EQ(SKF_FN(copy, SKF_CancelWaitForDevEvent)(), SAR_OK);
    EXPECT_EQ(finish(copy, wait).code, SAR_NOT_EVENTERR);
    // A cancel that released a blocked wait is used up. If it were also kept, the next wait would
    // end at once.
    EXPECT_EQ(copy.expect_ok({{"cmd", "status"}})["kept_cancel"], false);
}

TEST_F(Events, CancelBeforeTheWaitEndsTheNextOneOnly) {
    EXPECT_EQ(SKF_FN(copy, SKF_CancelWaitForDevEvent)(), SAR_OK);
    EXPECT_EQ(wait_event(copy).code, SAR_NOT_EVENTERR);
    // This wait has to block and then deliver a real event, which shows that the kept cancel was
    // spent on the wait before it.
    auto wait = start_wait(copy);
    wait_blocked(copy);
    copy.expect_ok({{"cmd", "remove"}, {"device", "Key A"}});
    EXPECT_EQ(finish(copy, wait).kind, SKF_DEV_EVENT_REMOVED);
}

TEST_F(Events, HeldWaitOutlastsCancelsUntilReleased) {
    // The hold is set before the wait starts, so the wait is already held when the first cancel
    // arrives.
    copy.expect_ok({{"cmd", "hold_wait"}});
    auto wait = start_wait(copy);
    wait_blocked(copy);
    EXPECT_EQ(SKF_FN(copy, SKF_CancelWaitForDevEvent)(), SAR_OK);
    EXPECT_EQ(SKF_FN(copy, SKF_CancelWaitForDevEvent)(), SAR_OK);
    // One ignored cancel is enough here, so the test does not depend on two quick cancels being
    // counted separately.
    wait_status(copy, [](const Json& status) { return status["ignored_cancels"] >= 1; });
    EXPECT_EQ(copy.expect_ok({{"cmd", "status"}})["waiters"], 1);
    copy.expect_ok({{"cmd", "release_wait"}});
    // No further cancel is sent after the release, yet the wait ends with the cancel's code rather
    // than with an event.
    EXPECT_EQ(finish(copy, wait).code, SAR_NOT_EVENTERR);
}

TEST_F(Events, PushedEventsArriveAsGiven) {
    copy.expect_ok({{"cmd", "push_event"}, {"kind", 5}, {"name_hex", "4142ff00"}, {"length", 300}});
    const WaitResult pushed = wait_event(copy);
    EXPECT_EQ(pushed.code, SAR_OK);
    EXPECT_EQ(pushed.kind, 5u);
    EXPECT_EQ(pushed.length, 300u);
    // The reported length is not the name's: the bytes are the name's, NUL-terminated.
    EXPECT_EQ(pushed.name.substr(0, 5), std::string("AB\xff\0\0", 5));

    // A name over the buffer is answered with the size once and dropped, so later events still
    // reach a caller whose buffer is fixed (the driver's 256 bytes).
    copy.expect_ok({{"cmd", "push_event"}, {"kind", 1}, {"name", "abc"}});
    copy.expect_ok({{"cmd", "push_event"}, {"kind", 1}, {"name", std::string(300, 'n')}});
    copy.expect_ok({{"cmd", "push_event"}, {"kind", 2}, {"name", "later"}});
    // "abc" needs 3 bytes and only 2 are offered, so the event is lost and the needed size comes
    // back. The next wait then meets the 300-byte name, not "abc" again.
    const WaitResult short_buffer = wait_event(copy, 2);
    EXPECT_EQ(short_buffer.code, SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(short_buffer.length, 3u);
    const WaitResult oversized = wait_event(copy);
    EXPECT_EQ(oversized.code, SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(oversized.length, 300u);
    const WaitResult later = wait_event(copy);
    EXPECT_EQ(later.code, SAR_OK);
    EXPECT_EQ(later.name, "later");
    EXPECT_EQ(later.kind, SKF_DEV_EVENT_REMOVED);
    EXPECT_EQ(copy.expect_ok({{"cmd", "status"}})["queued_events"], 0);
}

TEST_F(Events, QueueKeepsTheNewest64) {
    for (int i = 0; i < 70; ++i) {
        std::string name = std::to_string(i);
        name.insert(name.begin(), 'e');
        copy.expect_ok({{"cmd", "push_event"}, {"kind", 1}, {"name", name}});
    }
    EXPECT_EQ(copy.expect_ok({{"cmd", "status"}})["queued_events"], 64);
    // Of e0 to e69 the six oldest, e0 to e5, were dropped to keep 64, so e6 is now at the front.
    EXPECT_EQ(wait_event(copy).name, "e6");
}

// Reads lines from a file descriptor, waiting at most kBound for each.
class LineReader {
public:
    // The descriptor is borrowed: the reader does not close it, and it must stay open while next()
    // is used.
    explicit LineReader(int fd) : m_fd(fd) {}
    std::string next() {
        for (;;) {
            // One read may bring several lines or only part of one, so the buffer is searched
            // before polling. Polling first could time out while a complete line is already held
            // here.
            if (auto end = m_buffer.find('\n'); end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            pollfd watched{m_fd, POLLIN, 0};
            // Timeout, end of file and read errors come back as marker strings, so a failed
            // comparison in a test shows what happened.
            if (::poll(&watched, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) != 1) return "<timeout>";
            char chunk[512];
            const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
            if (got <= 0) return "<eof>";
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    int m_fd;
    std::string m_buffer;
};

TEST(ControlSocket, InsertThroughTheSocketReachesAnotherProcessWait) {
    TempDir lib_dir;
    TempDir control_dir;
    // The directory's name matters: the control socket is expected under it, as socketvendor.sock.
    const auto vendor_dir = lib_dir.path() / "socketvendor";
    std::filesystem::create_directories(vendor_dir);
    std::filesystem::copy_file(variant_path("full"), vendor_dir / "skf.so");
    std::ofstream(vendor_dir / "softskf.json") << standard_state().dump();

    const std::string command = std::string(SOFTSKF_EVENT_PRINTER) + " " + (vendor_dir / "skf.so").string() + " " +
                                control_dir.path().string() + " 1";
    FILE* printer = ::popen(command.c_str(), "r");
    ASSERT_NE(printer, nullptr);
    LineReader output(::fileno(printer));
    // The printer writes "ready" only after dlopen returned, so the socket can be looked up from
    // here on without polling.
    ASSERT_EQ(output.next(), "ready");

    const auto socket_path = control_dir.path() / "socketvendor.sock";
    struct stat info{};
    ASSERT_EQ(::stat(socket_path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy leaves its last byte alone, so the path stays
    // NUL-terminated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    LineReader answers(fd);
    // Both requests go out in one write. The newline separates them, and the answers are expected
    // one per line in the same order.
    const std::string lines = R"({"cmd":"status"})" "\n" R"({"cmd":"insert","device":"Key B"})" "\n";
    ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    EXPECT_NE(answers.next().find(R"("ok":true)"), std::string::npos);
    EXPECT_EQ(answers.next(), R"({"ok":true})");
    EXPECT_EQ(output.next(), "event 1 Key B");
    ::close(fd);

    // pclose waits for the printer to exit, which it does after its single event and its dlclose.
    // Checking for the socket earlier would race with the unloading.
    const int status = ::pclose(printer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Unloading removed the socket.
    EXPECT_FALSE(std::filesystem::exists(socket_path));
}

}  // namespace
