#include "platform/dynamic_library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;
using platform::DynamicLibrary;

namespace {

using NextFn = int (*)();

class DynamicLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("dynlib-test-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path copy_plugin(const std::string& name) {
        const auto to = m_dir / name;
        fs::copy_file(PLATFORM_TEST_PLUGIN, to);
        return to;
    }

    fs::path m_dir;
};

int next(const DynamicLibrary& lib) { return reinterpret_cast<NextFn>(*lib.symbol("plugin_next"))(); }

}  // namespace

TEST_F(DynamicLibraryTest, LoadFailuresCarryTheLoadersText) {
    auto missing = DynamicLibrary::open(m_dir / "absent.so");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("dlopen failed: ")) << missing.error();
    EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();

    const auto text = m_dir / "skf.so";
    std::ofstream(text) << "not a library\n";
    auto not_elf = DynamicLibrary::open(text);
    ASSERT_FALSE(not_elf);
    EXPECT_TRUE(not_elf.error().starts_with("dlopen failed: ")) << not_elf.error();

    auto lib = DynamicLibrary::open(copy_plugin("a.so"));
    ASSERT_TRUE(lib) << lib.error();
    auto absent = lib->symbol("SKF_Nothing");
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().starts_with("dlsym failed: ")) << absent.error();
    EXPECT_NE(absent.error().find("SKF_Nothing"), std::string::npos) << absent.error();
}

// Copies are separate objects with separate state, and RTLD_LOCAL keeps their names out of the global
// scope; the same file opened twice is one object.
TEST_F(DynamicLibraryTest, CopiesKeepApartAndTheSameFileIsShared) {
    auto a = DynamicLibrary::open(copy_plugin("a.so"));
    auto b = DynamicLibrary::open(copy_plugin("b.so"));
    auto a_again = DynamicLibrary::open(m_dir / "a.so");
    ASSERT_TRUE(a && b && a_again);
    EXPECT_EQ(next(*a), 1);
    EXPECT_EQ(next(*a), 2);
    EXPECT_EQ(next(*b), 1);
    EXPECT_EQ(next(*a_again), 3);
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "plugin_next"), nullptr);

    // Moving hands the one handle over; the moved-from value unloads nothing.
    DynamicLibrary moved = std::move(*b);
    EXPECT_EQ(next(moved), 2);
    EXPECT_EQ(moved.path(), m_dir / "b.so");
}

// What a crash report is told: the file of a loaded library whose mapping holds an address, for as
// long as it is loaded; nothing for the program's own code, or while no library is being opened.
TEST_F(DynamicLibraryTest, AnAddressInsideALoadedLibraryNamesItsFile) {
    char named[4096];
    const auto path = copy_plugin("named.so");
    void* inside = nullptr;
    {
        auto lib = DynamicLibrary::open(path);
        ASSERT_TRUE(lib) << lib.error();
        inside = *lib->symbol("plugin_next");
        ASSERT_TRUE(platform::library_path_at(inside, named, sizeof named));
        EXPECT_EQ(std::string(named), path.string());
        char short_buffer[5];
        ASSERT_TRUE(platform::library_path_at(inside, short_buffer, sizeof short_buffer));
        EXPECT_EQ(std::string(short_buffer), path.string().substr(0, 4));
        EXPECT_FALSE(platform::library_path_at(reinterpret_cast<void*>(&next), named, sizeof named));
        EXPECT_FALSE(platform::library_being_opened(named, sizeof named));
    }
    EXPECT_FALSE(platform::library_path_at(inside, named, sizeof named));
}
