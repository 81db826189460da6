/*
 * The control entry of the software SKF token, exported by every variant beside the SKF functions.
 * Plain C (C11) and C++20.
 */
#ifndef SOFTSKF_CONTROL_H
#define SOFTSKF_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* softskf_control results. */
#define SOFTSKF_CONTROL_OK 0
#define SOFTSKF_CONTROL_SHORT_BUFFER 1 /* *out_len now holds the size needed, terminating NUL included */
#define SOFTSKF_CONTROL_BAD_ARGUMENT 2 /* json or out_len is null */
#define SOFTSKF_CONTROL_FAILED 3       /* out of memory or another internal fault */

/*
 * Runs one JSON command and writes one JSON answer ({"ok": true, ...} or {"error": "..."}), NUL-terminated,
 * into out, whose size *out_len gives; on success *out_len is the answer's length without the NUL. A null
 * or short out gets the size needed; the answer is kept, so repeating the same command text with a larger
 * buffer hands it over without running the command again.
 */
int softskf_control(const char* json, char* out, uint32_t* out_len);
typedef int (*PFN_softskf_control)(const char* json, char* out, uint32_t* out_len);

#ifdef __cplusplus
}
#endif

#endif /* SOFTSKF_CONTROL_H */
