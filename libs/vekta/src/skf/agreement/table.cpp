/*
 * Lists the SKF exports behind the EccAgreement members and defines its table.
 */
#include "skf/table_shape.hpp"

namespace vekta {
namespace {

// All three are required, so the agreement wrappers call them without a test.
constexpr auto kMembers = std::tuple{
    VEKTA_REQUIRED(EccAgreement, generate_agreement_data_with_ecc, SKF_GenerateAgreementDataWithECC),
    VEKTA_REQUIRED(EccAgreement, generate_agreement_data_and_key_with_ecc, SKF_GenerateAgreementDataAndKeyWithECC),
    VEKTA_REQUIRED(EccAgreement, generate_key_with_ecc, SKF_GenerateKeyWithECC),
};

}  // namespace

VEKTA_DEFINE_TABLE(EccAgreement)

}  // namespace vekta
