/*
 * Pairs the members of SkfContainer with the names of the SKF functions they stand for, then
 * expands the macro that defines the table.
 */
#include "skf/table_shape.hpp"

namespace vekta {
namespace {

// The unnamed namespace keeps this list apart from the equally named lists of the other tables.
constexpr auto kMembers = std::tuple{
    VEKTA_REQUIRED(SkfContainer, enum_container, SKF_EnumContainer),
    VEKTA_REQUIRED(SkfContainer, create_container, SKF_CreateContainer),
    VEKTA_REQUIRED(SkfContainer, delete_container, SKF_DeleteContainer),
    VEKTA_REQUIRED(SkfContainer, open_container, SKF_OpenContainer),
    VEKTA_REQUIRED(SkfContainer, close_container, SKF_CloseContainer),
    VEKTA_REQUIRED(SkfContainer, get_container_type, SKF_GetContainerType),
    VEKTA_REQUIRED(SkfContainer, import_certificate, SKF_ImportCertificate),
    VEKTA_REQUIRED(SkfContainer, export_certificate, SKF_ExportCertificate),
    VEKTA_REQUIRED(SkfContainer, export_public_key, SKF_ExportPublicKey),
};

}  // namespace

VEKTA_DEFINE_TABLE(SkfContainer)

}  // namespace vekta
