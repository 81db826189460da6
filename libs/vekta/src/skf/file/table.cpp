/*
 * Fills SkfFile from a driver library by walking six exports in order; all are required, so the
 * first one missing fails the load.
 */
#include "skf/table_shape.hpp"

namespace vekta {
namespace {

constexpr auto kMembers = std::tuple{
    VEKTA_REQUIRED(SkfFile, enum_files, SKF_EnumFiles),   VEKTA_REQUIRED(SkfFile, get_file_info, SKF_GetFileInfo),
    VEKTA_REQUIRED(SkfFile, create_file, SKF_CreateFile), VEKTA_REQUIRED(SkfFile, delete_file, SKF_DeleteFile),
    VEKTA_REQUIRED(SkfFile, read_file, SKF_ReadFile),     VEKTA_REQUIRED(SkfFile, write_file, SKF_WriteFile),
};

}  // namespace

VEKTA_DEFINE_TABLE(SkfFile)

}  // namespace vekta
