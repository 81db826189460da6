#pragma once
// The control commands: one JSON command in, one JSON answer out ({"ok": true, ...} or {"error": "..."}).

#include <string>
#include <string_view>

#include "json_fields.hpp"
#include "token.hpp"

namespace softskf {

std::string run_control(std::string_view command);

// Replaces the token's model by the state (the load_state command and softskf.json).
Result<void> load_state(Token& token, const Json& state);

}  // namespace softskf
