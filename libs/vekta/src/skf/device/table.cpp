/*
 * Pairs the members of SkfDevice with the names of the SKF functions they stand for, then expands
 * the macro that defines the table. The members differ in case and spelling from the SKF names, so
 * each pair is written out.
 */
#include "skf/table_shape.hpp"

namespace vekta {
namespace {

constexpr auto kMembers = std::tuple{
    VEKTA_REQUIRED(SkfDevice, enum_dev, SKF_EnumDev),
    VEKTA_REQUIRED(SkfDevice, connect_dev, SKF_ConnectDev),
    VEKTA_REQUIRED(SkfDevice, disconnect_dev, SKF_DisConnectDev),
    VEKTA_REQUIRED(SkfDevice, get_dev_state, SKF_GetDevState),
    VEKTA_REQUIRED(SkfDevice, get_dev_info, SKF_GetDevInfo),
    VEKTA_REQUIRED(SkfDevice, set_label, SKF_SetLabel),
    VEKTA_REQUIRED(SkfDevice, lock_dev, SKF_LockDev),
    VEKTA_REQUIRED(SkfDevice, unlock_dev, SKF_UnlockDev),
    VEKTA_REQUIRED(SkfDevice, transmit, SKF_Transmit),
    VEKTA_REQUIRED(SkfDevice, wait_for_dev_event, SKF_WaitForDevEvent),
    VEKTA_REQUIRED(SkfDevice, cancel_wait_for_dev_event, SKF_CancelWaitForDevEvent),
};

}  // namespace

VEKTA_DEFINE_TABLE(SkfDevice)

}  // namespace vekta
