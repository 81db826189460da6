/*
 * Checks that bounded() leaves text alone up to its limit and cuts longer text between characters,
 * with the full size in bytes added.
 */
#include <gtest/gtest.h>

#include <string>

#include "logging/outside_text.hpp"

namespace {

using talv::logging::bounded;
using talv::logging::kOutsideTextBound;

TEST(OutsideText, WholeUpToTheBoundThenCutWithTheFullLength) {
    struct Case {
        const char* name;
        std::string text;
        std::string logged;
    };
    // The limit is 256 bytes: this text must come back unchanged, and one more byte brings the cut
    // and the count of 257.
    const std::string at_bound(kOutsideTextBound, 'n');
    // 85 three-byte characters are 255 bytes: the 86th would cross the bound.
    std::string chinese;
    // 100 characters make 300 bytes, the size the note must report although only 255 are kept.
    for (int i = 0; i < 100; ++i) chinese += "张";
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"a name", "demo <b> \"x\"\n", "demo <b> \"x\"\n"},
        {"at the bound", at_bound, at_bound},
        {"one byte over", at_bound + "x", at_bound + "…(共 257 字节)"},
        {"never inside a character", chinese, chinese.substr(0, 255) + "…(共 300 字节)"},
        {"a huge name", std::string(16u << 20, 'x'), std::string(kOutsideTextBound, 'x') + "…(共 16777216 字节)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bounded(c.text), c.logged);
    }
}

}  // namespace
