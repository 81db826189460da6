/*
 * Closes a driver handle and turns the driver's code into a UkeyResult.
 */
#include "skf/conventions.hpp"
#include "vekta/skf/session_key.hpp"

namespace vekta {

UkeyResult<void> close_handle(const HandleManager& table, HANDLE handle) {
    return check_skf_result(table.close_handle(handle));
}

}  // namespace vekta
