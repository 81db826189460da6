#pragma once
// Outside texts (identity names) as a window shows them: short ones whole, long ones cut to a bound
// with an ellipsis, so laying a window out never takes longer than the bound allows, and nothing in
// them able to break a line or turn the text around them.

#include <cstddef>
#include <string>
#include <string_view>

namespace talv::utils {

// Characters (code points) a window shows of a name.
inline constexpr std::size_t kShownNameCharacters = 64;

// `text` whole when it has at most `max_characters` characters; otherwise its first
// `max_characters`, together with the marks that join the last of them (combining marks, variation
// selectors, joiners), followed by "…". A byte that is not UTF-8 counts as one character. Reads at
// most a bounded prefix of `text`. Controls are kept: a window shows a name through shown_name.
std::string shorten_for_display(std::string_view text, std::size_t max_characters = kShownNameCharacters);

// A label "{name} ({suffix})" (an identity and its algorithm) as "「{name}」 ({suffix})": the name
// alone shortened and shown as by shown_name, its own corner brackets (「」｢｣) as ［］, so that nothing
// of it can pass for the window's own text. A text of another form is quoted whole.
std::string quoted_label_name(std::string_view label);

// `text` with what could reshape a window or the text around it made harmless: tabs, line and
// paragraph breaks (LF, CR, VT, FF, NEL, U+2028, U+2029) become a space, other C0 and C1 controls
// and DEL become U+FFFD, bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069) are removed, and a byte that is not UTF-8 becomes U+FFFD. Other text is kept as is.
std::string neutralise_for_display(std::string_view text);

// `text` with every run of white space, blank fillers (U+3164, U+2800, ...) and zero-width spaces
// as one space, so that no run of them can push the text after it to the start of a line of its own.
std::string collapse_blanks(std::string_view text);

// What a window shows of an outside text (a name, an origin): shorten_for_display, then
// neutralise_for_display, then collapse_blanks. Every text a window shows from a request goes
// through it.
std::string shown_name(std::string_view text, std::size_t max_characters = kShownNameCharacters);

}  // namespace talv::utils
