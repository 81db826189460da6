#pragma once
#  include   <state/device_key.hpp>
#include "services/client.hpp"
