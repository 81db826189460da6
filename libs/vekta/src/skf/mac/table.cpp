/*
 * Fills MacService from a driver library; all four exports are required, so a partly supported MAC
 * fails to load.
 */
#include "skf/table_shape.hpp"

namespace vekta {
namespace {

constexpr auto kMembers = std::tuple{
    VEKTA_REQUIRED(MacService, mac_init, SKF_MacInit),
    VEKTA_REQUIRED(MacService, mac, SKF_Mac),
    VEKTA_REQUIRED(MacService, mac_update, SKF_MacUpdate),
    VEKTA_REQUIRED(MacService, mac_final, SKF_MacFinal),
};

}  // namespace

VEKTA_DEFINE_TABLE(MacService)

}  // namespace vekta
