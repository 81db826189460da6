#pragma once
// A decision drawn from a secret that its caller makes known anyway (a key accepted or refused), or a
// value computed from secrets that is published next (a signature's r and s, a public key). The
// memcheck tests run the engine with secrets marked undefined and fail on any branch or memory index
// that depends on them; built for them, this marks the decision or the value defined again, so that
// branching on it is allowed.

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

template <class T>
void declassify_value(T& value) {
#if defined(TALV_MEMCHECK_SECRETS)
    VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
#else
    (void)value;
#endif
}

}  // namespace crypto::detail
