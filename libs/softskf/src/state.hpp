#pragma once
// The token's state as JSON (load_state and softskf.json): devices, applications with their PINs,
// containers and files.

#include "json_fields.hpp"
#include "token.hpp"

namespace softskf {

// The model the state describes, or the first fault with the place it is at.
Result<Model> model_from_state(const Json& state);

}  // namespace softskf
