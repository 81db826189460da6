/*
 * Loads the one export that closes handles; without it loading fails.
 */
#include "skf/table_shape.hpp"

namespace vekta {
namespace {

constexpr auto kMembers = std::tuple{
    VEKTA_REQUIRED(HandleManager, close_handle, SKF_CloseHandle),
};

}  // namespace

VEKTA_DEFINE_TABLE(HandleManager)

}  // namespace vekta
