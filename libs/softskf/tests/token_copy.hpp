#pragma once
// A private copy of a token variant: copied to <temp>/<vendor>/skf.so, loaded, and driven through the
// interface's function-pointer types and the control entry.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "softskf/control.h"
#include "vekta/skf_abi.h"

namespace softskf::testing {

using Json = nlohmann::json;

// The variant's built library: <variants dir>/<variant>/skf.so.
std::filesystem::path variant_path(std::string_view variant);

// A fresh directory under the system's temporary directory, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

class TokenCopy {
public:
    // With `initial_state`, a softskf.json holding it is written beside the copy before it is loaded.
    explicit TokenCopy(std::string_view variant = "full", std::string_view vendor = "softskf",
                       const std::optional<Json>& initial_state = std::nullopt);
    ~TokenCopy();
    TokenCopy(const TokenCopy&) = delete;
    TokenCopy& operator=(const TokenCopy&) = delete;

    // The export's address, or null when the variant does not export it.
    void* symbol(const char* name) const;
    template <class Fn>
    Fn get(const char* name) const {
        return reinterpret_cast<Fn>(symbol(name));
    }

    // Runs a control command and returns its answer.
    Json control(const Json& command) const;
    // Runs a command that must answer ok (the test fails otherwise).
    Json expect_ok(const Json& command) const;
    void load_state(const Json& state) const { expect_ok({{"cmd", "load_state"}, {"state", state}}); }

    const std::filesystem::path& library() const { return m_library; }

private:
    TempDir m_dir;
    std::filesystem::path m_library;
    void* m_handle = nullptr;
};

}  // namespace softskf::testing

// The export `name` of a copy, typed by the interface (null when absent).
#define SKF_FN(copy, name) ((copy).get<PFN_##name>(#name))
