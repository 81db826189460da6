#include "state/verified.hpp"
#include "services/client.hpp"
#include "../support/helper.hpp"
#include "api_server/routes.hpp"
