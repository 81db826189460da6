#include "services/client.hpp"
#include "../api_server/routes.hpp"
