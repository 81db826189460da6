#include <gtest/gtest.h>

#include <type_traits>

#include "codec/secret.hpp"

namespace {

using namespace codec;

// Secrets are copied only on purpose, from a view.
static_assert(!std::is_copy_constructible_v<SecretString> && !std::is_copy_assignable_v<SecretString>);
static_assert(!std::is_copy_constructible_v<SecretBytes<32>>);

TEST(SecretString, WipesWhatItLetsGo) {
    std::string source(40, 'k');
    SecretString secret{std::move(source)};
    EXPECT_EQ(secret.size(), 40u);
    SecretString moved{std::move(secret)};
    EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(moved.view(), std::string(40, 'k'));

    SecretString copy(moved.view());
    EXPECT_EQ(copy, moved);
    copy = SecretString(std::string_view("pin"));
    EXPECT_EQ(copy.view(), "pin");

    std::string text = "short";
    wipe(text);
    EXPECT_TRUE(text.empty());
}

}  // namespace
