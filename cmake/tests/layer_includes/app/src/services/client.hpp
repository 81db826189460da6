#pragma once
#include "state/device_key.hpp"
#include "side/tool.hpp"
