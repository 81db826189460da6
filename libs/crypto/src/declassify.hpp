#pragma once
// A decision drawn from a secret that its caller makes known anyway (a key accepted or refused). The
// memcheck tests run the engine with secrets marked undefined and fail on any branch that depends on
// them; built for them, this marks the decision defined again, so that branching on it is allowed.

#if defined(TALV_MEMCHECK_SECRETS)
#include <valgrind/memcheck.h>
#endif

namespace crypto::detail {

inline bool declassify(bool decision) {
#if defined(TALV_MEMCHECK_SECRETS)
    VALGRIND_MAKE_MEM_DEFINED(&decision, sizeof decision);
#endif
    return decision;
}

}  // namespace crypto::detail
