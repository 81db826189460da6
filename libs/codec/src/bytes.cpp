#include "codec/bytes.hpp"

#include <cstring>

namespace codec {

void secure_wipe(void* data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return;
    // explicit_bzero is not removed by dead-store elimination.
    ::explicit_bzero(data, size);
}

}  // namespace codec
