#pragma once
// The tray icon, built into the program as a PNG and decoded at every start.

#include <array>

namespace talv::tray {

extern const std::array<unsigned char, 266> kTrayIconPng;

}  // namespace talv::tray
