#pragma once
#include "api_server/routes.hpp"
