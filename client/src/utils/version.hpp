#pragma once
// The client's version text: logged at start-up and answered by GET /version.

namespace talv::utils {

inline constexpr const char* kClientVersion = "1.0.1";

}  // namespace talv::utils
