#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/heap.hpp"

namespace {

std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// A large buffer's pages are the process's while it is used, and the system's again as soon as it
// is freed, whatever the heap around it keeps; a string of this kind grows and shrinks as any.
TEST(PageAllocator, ALargeBufferGoesBackToTheSystemWhenFreed) {
    constexpr std::size_t kLarge = 64 * 1024 * 1024;
    const auto before = resident_bytes();
    {
        std::basic_string<char, std::char_traits<char>, platform::PageAllocator<char>> text;
        text.append(kLarge, 'x');
        EXPECT_GE(resident_bytes(), before + kLarge * 9 / 10);
        text.resize(10);
        text.shrink_to_fit();
        EXPECT_EQ(text, "xxxxxxxxxx");
        EXPECT_LT(resident_bytes(), before + kLarge / 8);
        text.append(kLarge, 'y');
    }
    EXPECT_LT(resident_bytes(), before + kLarge / 8);
    std::vector<int, platform::PageAllocator<int>> small(16, 7);
    EXPECT_EQ(small.back(), 7);
}

}  // namespace
