/*
 * Gives each test its own copy of a built token library in a fresh temporary directory, loads it
 * and talks to it by symbol lookup or JSON commands. The constructor finishes the state file and
 * the copy before loading; teardown unloads first, then deletes the directory.
 */
#include "token_copy.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <vector>

namespace softskf::testing {

std::filesystem::path variant_path(std::string_view variant) {
    return std::filesystem::path(SOFTSKF_VARIANTS_DIR) / variant / "skf.so";
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "softskf-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern must be writable and holds the real path only
    // after this call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

TokenCopy::TokenCopy(std::string_view variant, std::string_view vendor, const std::optional<Json>& initial_state) {
    const auto directory = m_dir.path() / vendor;
    std::filesystem::create_directories(directory);
    if (initial_state) std::ofstream(directory / "softskf.json") << initial_state->dump();
    m_library = directory / "skf.so";
    std::filesystem::copy_file(variant_path(variant), m_library);
    // RTLD_LOCAL keeps one copy's exports from satisfying another's references; RTLD_NOW makes
    // unresolved functions fail here, not at first call.
    m_handle = ::dlopen(m_library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) throw std::runtime_error(std::string("dlopen failed: ") + ::dlerror());
}

TokenCopy::~TokenCopy() {
    if (m_handle) ::dlclose(m_handle);
}

void* TokenCopy::symbol(const char* name) const { return ::dlsym(m_handle, name); }

Json TokenCopy::control(const Json& command) const {
    auto control = get<PFN_softskf_control>("softskf_control");
    if (!control) throw std::runtime_error("softskf_control not exported");
    const std::string text = command.dump();
    std::uint32_t size = 0;
    // A null buffer asks only for the size, so the short-buffer status is the expected answer
    // here.
    if (control(text.c_str(), nullptr, &size) != SOFTSKF_CONTROL_SHORT_BUFFER) {
        throw std::runtime_error("size query refused");
    }
    std::vector<char> answer(size);
    if (control(text.c_str(), answer.data(), &size) != SOFTSKF_CONTROL_OK) throw std::runtime_error("answer refused");
    return Json::parse(std::string(answer.data(), size));
}

Json TokenCopy::expect_ok(const Json& command) const {
    Json answer = control(command);
    // A missing "ok" counts as failure, but the test continues and the answer is still returned.
    EXPECT_EQ(answer.value("ok", false), true) << command.dump() << " -> " << answer.dump();
    return answer;
}

}  // namespace softskf::testing
