/*
 * Lists the SKF exports behind the SkfApplication members and defines its table.
 */
#include "skf/table_shape.hpp"

namespace vekta {
namespace {

// Each entry is required, which lets the application wrappers call them without a test.
constexpr auto kMembers = std::tuple{
    VEKTA_REQUIRED(SkfApplication, enum_application, SKF_EnumApplication),
    VEKTA_REQUIRED(SkfApplication, create_application, SKF_CreateApplication),
    VEKTA_REQUIRED(SkfApplication, delete_application, SKF_DeleteApplication),
    VEKTA_REQUIRED(SkfApplication, open_application, SKF_OpenApplication),
    VEKTA_REQUIRED(SkfApplication, close_application, SKF_CloseApplication),
};

}  // namespace

VEKTA_DEFINE_TABLE(SkfApplication)

}  // namespace vekta
