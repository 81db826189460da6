#pragma once
#include "logging/log.hpp"
// A library's header under the name of a higher folder is not the program's.
#include "api_server/json.hpp"
// #include "services/client.hpp"
