#pragma once
// Outside texts (identity names) as a window shows them: short ones whole, long ones cut to a bound
// with an ellipsis, so laying a window out never takes longer than the bound allows.

#include <cstddef>
#include <string>
#include <string_view>

namespace talv::utils {

// Characters (code points) a window shows of a name.
inline constexpr std::size_t kShownNameCharacters = 64;

// `text` whole when it has at most `max_characters` characters; otherwise its first
// `max_characters`, together with the marks that join the last of them (combining marks, variation
// selectors, joiners), followed by "…". A byte that is not UTF-8 counts as one character. Reads at
// most a bounded prefix of `text`.
std::string shorten_for_display(std::string_view text, std::size_t max_characters = kShownNameCharacters);

// A label "{name} ({suffix})" (an identity and its algorithm) with only the name shortened as
// above; a text of another form is shortened as a whole.
std::string shorten_label_name(std::string_view label);

}  // namespace talv::utils
