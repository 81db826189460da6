#pragma once
// The text of OpenSSL's error queue on the calling thread, for the messages of code that calls
// OpenSSL itself. Reading it empties the queue, so an earlier failure never explains a later one.

#include <string>
#include <string_view>

namespace crypto {

// Which of the queued errors the text gives: the first queued (the deepest cause), the last queued
// (the outermost step that failed), or every one, oldest first, joined by "; ".
enum class OpensslErrors { Oldest, Newest, All };

// The text of the errors `which` picks, or `fallback` when the queue is empty; the queue is
// emptied either way.
std::string openssl_error(std::string_view fallback, OpensslErrors which = OpensslErrors::Oldest);

}  // namespace crypto
