// The library's random source: bytes handed out once, and never again by a forked child.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>

#include "crypto/random.hpp"

namespace {

using Block = std::array<std::uint8_t, 32>;

Block draw() {
    Block b{};
    EXPECT_TRUE(crypto::os_random()(b));
    return b;
}

}  // namespace

TEST(RandomSource, DrawsDoNotRepeat) {
    std::set<Block> seen;
    // more than one page's worth, so the thread's reserve is refilled along the way
    for (int i = 0; i < 400; ++i) EXPECT_TRUE(seen.insert(draw()).second);
    std::array<std::uint8_t, 10000> large{};
    EXPECT_TRUE(crypto::os_random()(large));
    EXPECT_TRUE(crypto::os_random()(std::span<std::uint8_t>{}));
}

// Were the reserve copied into the child, the child's next bytes would be the parent's next bytes:
// two processes signing with the same nonce.
TEST(RandomSource, ForkedChildNeverRepeatsItsParent) {
    draw();  // the reserve holds bytes now
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const Block b = draw();
        const bool written = write(fds[1], b.data(), b.size()) == static_cast<ssize_t>(b.size());
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    Block from_child{};
    ASSERT_EQ(read(fds[0], from_child.data(), from_child.size()), static_cast<ssize_t>(from_child.size()));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(from_child, draw());
}
