#pragma once
// Texts as the library shows and compares them: paths in messages, ASCII case folding.

#include <filesystem>
#include <string>
#include <string_view>

namespace vekta::core {

// The path's bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// True when `text` with its ASCII letters lower-cased equals `lower`.
bool equals_ascii_lowercase(std::string_view text, std::string_view lower) noexcept;

}  // namespace vekta::core
