#pragma once
// A private copy of a software-token variant, <temp>/<vendor>/skf.so, loaded as that vendor's Drive
// and steered through the copy's control entry. Needs libs/vekta, softskf_api, nlohmann_json and
// SOFTSKF_VARIANTS_DIR (the build folder of the variants) in the test target.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "softskf/control.h"
#include "vekta/drive.hpp"
#include "vekta/library.hpp"

namespace talv::testing {

class SkfToken {
public:
    // Puts a test's own export in place of the library's: the real address in, the one to bind out.
    using Substitute = std::function<void*(std::string_view name, void* real)>;

    struct Options {
        std::string vendor = "softskf";
        std::string variant = "full";
        std::optional<nlohmann::json> state;  // loaded before the Drive is built
        Substitute substitute;
    };

    explicit SkfToken(Options options) : m_vendor(std::move(options.vendor)) {
        static std::atomic<int> counter{0};
        m_dir = std::filesystem::temp_directory_path() / fmt::format("skf-token-{}-{}", ::getpid(), counter++);
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir / m_vendor);
        const auto path = m_dir / m_vendor / "skf.so";
        std::filesystem::copy_file(std::filesystem::path(SOFTSKF_VARIANTS_DIR) / options.variant / "skf.so", path);
        auto library = vekta::load_library(path);
        if (!library) throw std::runtime_error(library.error().display());
        auto control = (*library)->symbol("softskf_control");
        if (!control) throw std::runtime_error(control.error());
        m_control = reinterpret_cast<PFN_softskf_control>(*control);
        if (options.state) load_state(*options.state);

        const vekta::LibraryHandle handle = *library;
        auto substitute = std::move(options.substitute);
        const vekta::SymbolSource source([handle, substitute](const char* name) -> tl::expected<void*, std::string> {
            auto real = handle->symbol(name);
            if (!substitute) return real;
            return substitute(name, real ? *real : nullptr);
        });
        auto created = vekta::Drive::create(m_vendor, handle, source);
        if (!created) throw std::runtime_error(created.error().display());
        drive = std::move(*created);
    }
    ~SkfToken() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    SkfToken(const SkfToken&) = delete;
    SkfToken& operator=(const SkfToken&) = delete;

    // Runs one control command; its answer ({"ok": true, ...} or {"error": ...}). Valid while the
    // library is loaded (a holder of the Drive or of its library keeps it).
    nlohmann::json control(const nlohmann::json& command) const {
        const std::string text = command.dump();
        std::uint32_t size = 0;
        if (m_control(text.c_str(), nullptr, &size) != SOFTSKF_CONTROL_SHORT_BUFFER) {
            throw std::runtime_error("control refused the size query");
        }
        std::string answer(size, '\0');
        if (m_control(text.c_str(), answer.data(), &size) != SOFTSKF_CONTROL_OK) {
            throw std::runtime_error("control refused the command");
        }
        answer.resize(answer.find('\0'));
        return nlohmann::json::parse(answer);
    }
    // A command that must succeed.
    nlohmann::json expect_ok(const nlohmann::json& command) const {
        auto answer = control(command);
        if (!answer.value("ok", false)) throw std::runtime_error(fmt::format("{} answered {}", command.dump(), answer.dump()));
        return answer;
    }
    void load_state(const nlohmann::json& state) const { expect_ok({{"cmd", "load_state"}, {"state", state}}); }
    // The library calls logged so far, oldest first.
    nlohmann::json calls() const { return expect_ok({{"cmd", "call_log"}})["calls"]; }

    const std::string& vendor() const { return m_vendor; }
    // The Drive; tests may release it (reset) to see its teardown.
    std::shared_ptr<vekta::Drive> drive;

private:
    std::string m_vendor;
    std::filesystem::path m_dir;
    PFN_softskf_control m_control = nullptr;
};

}  // namespace talv::testing
