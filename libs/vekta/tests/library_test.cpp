// Loading a library file and the two lookup rules.

#include <gtest/gtest.h>

#include "support.hpp"
#include "vekta/library.hpp"

namespace {

using namespace vekta;
using vekta::test::TempDir;

// Checks how a vendor library is opened and how its exports are looked up. Loading fails with a
// LibraryLoad error whose text tells an absent path from a file the loader rejects. Lookup has a
// required form, which reports the missing export by name, and an optional form, which just
// returns nothing. The last test covers the rule that decides by extension whether a file counts
// as a library.
TEST(LoadLibrary, MissingPathAndTextFileFailWithTheirTexts) {
    TempDir dir;
    auto missing = load_library(dir.path() / "absent.so");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), UkeyErrorKind::LibraryLoad);
    EXPECT_EQ(missing.error().display(),
              "Library load error: Library not found: " + (dir.path() / "absent.so").string());

    const auto text = dir.add_file("skf.so");
    auto not_library = load_library(text);
    ASSERT_FALSE(not_library);
    EXPECT_EQ(not_library.error().kind(), UkeyErrorKind::LibraryLoad);
    // Only the start is compared, because the rest of the message comes from the system's loader.
    EXPECT_TRUE(not_library.error().text()->starts_with("Failed to load library: dlopen failed: " + text.string()))
        << not_library.error().display();
}

TEST(LoadSymbol, RequiredNamesTheMissingExportAndOptionalStaysSilent) {
    TempDir dir;
    auto library = load_library(dir.add_variant("longmai", "longmai"));
    ASSERT_TRUE(library) << library.error().display();

    auto found = load_symbol(*library, "SKF_EnumDev");
    ASSERT_TRUE(found);
    EXPECT_NE(*found, nullptr);

    // This variant lacks SKF_ECCDecrypt but exports SKF_ECCPrvKeyDecryptEx, so one library serves
    // both the missing and the found case.
    auto missing = load_symbol(*library, "SKF_ECCDecrypt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), UkeyErrorKind::SymbolNotFound);
    EXPECT_TRUE(missing.error().display().starts_with(
        "Symbol not found: Failed to load symbol 'SKF_ECCDecrypt': dlsym failed: "))
        << missing.error().display();

    EXPECT_EQ(load_optional_symbol(*library, "SKF_ECCDecrypt"), std::nullopt);
    // Both lookups must resolve to the same address.
    EXPECT_EQ(load_optional_symbol(*library, "SKF_ECCPrvKeyDecryptEx"),
              *load_symbol(*library, "SKF_ECCPrvKeyDecryptEx"));

    // A lookup that reports no text of its own still names the export.
    const SymbolSource silent([](const char*) -> tl::expected<void*, std::string> {
        return tl::unexpected(std::string("dlsym failed, but system did not report the error"));
    });
    // The source's message follows the export name unchanged.
    EXPECT_EQ(
        load_symbol(silent, "SKF_DevAuth").error().display(),
        "Symbol not found: Failed to load symbol 'SKF_DevAuth': dlsym failed, but system did not report the error");
}

TEST(LibraryExtension, LibraryTest) {
    struct Case {
        std::string_view extension;
        bool library;
    };
    // The match ignores case but takes the whole extension without its dot, so "dl", "sox" and
    // ".so" are all refused.
    constexpr Case kCases[] = {
        {"dll", true},   {"DLL", true}, {"Dll", true}, {"so", true},   {"SO", true},   {"dylib", true},
        {"DyLib", true}, {"", false},   {"dl", false}, {".so", false}, {"sox", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.extension);
        EXPECT_EQ(is_library_extension(c.extension), c.library);
    }
}

}  // namespace
