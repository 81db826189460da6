/*
 * Pairs the members of DigestService with the names of their SKF functions, then expands the macro
 * that defines the table.
 */
#include "skf/table_shape.hpp"

namespace vekta {
namespace {

constexpr auto kMembers = std::tuple{
    VEKTA_REQUIRED(DigestService, digest_init, SKF_DigestInit),
    VEKTA_REQUIRED(DigestService, digest, SKF_Digest),
    VEKTA_REQUIRED(DigestService, digest_update, SKF_DigestUpdate),
    VEKTA_REQUIRED(DigestService, digest_final, SKF_DigestFinal),
};

}  // namespace

VEKTA_DEFINE_TABLE(DigestService)

}  // namespace vekta
