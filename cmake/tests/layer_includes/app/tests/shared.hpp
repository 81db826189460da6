#pragma once
#include "side/tool.hpp"
