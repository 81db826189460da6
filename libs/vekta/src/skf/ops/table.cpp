/*
 * Assembles nine sub-tables into one, passing the vendor name to those whose load accepts it; the
 * first sub-table that fails ends the load.
 */
#include "skf/table_shape.hpp"

namespace vekta {
namespace {

constexpr auto kMembers = std::tuple{
    VEKTA_NESTED(SkfOps, random),    VEKTA_NESTED(SkfOps, rsa),         VEKTA_NESTED(SkfOps, ecc),
    VEKTA_NESTED(SkfOps, agreement), VEKTA_NESTED(SkfOps, session_key), VEKTA_NESTED(SkfOps, symmetric),
    VEKTA_NESTED(SkfOps, digest),    VEKTA_NESTED(SkfOps, mac),         VEKTA_NESTED(SkfOps, handle_manager),
};

}  // namespace

VEKTA_DEFINE_VENDOR_TABLE(SkfOps)

}  // namespace vekta
