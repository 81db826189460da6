// softskf_event_printer LIBRARY CONTROL_DIR COUNT: loads LIBRARY with its control socket in CONTROL_DIR,
// prints "ready", then one line "event KIND NAME" per device event until COUNT events were printed.
// A failed wait prints "error CODE" and ends with exit code 2.

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "vekta/skf_abi.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: softskf_event_printer LIBRARY CONTROL_DIR COUNT\n");
        return 1;
    }
    ::setenv("SOFTSKF_CONTROL_DIR", argv[2], 1);
    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
        return 1;
    }
    auto wait = reinterpret_cast<PFN_SKF_WaitForDevEvent>(::dlsym(library, "SKF_WaitForDevEvent"));
    std::printf("ready\n");
    std::fflush(stdout);
    int status = 0;
    for (long printed = 0, count = std::strtol(argv[3], nullptr, 10); printed < count; ++printed) {
        char name[256] = {};
        ULONG length = sizeof name;
        ULONG kind = 0;
        const ULONG result = wait(name, &length, &kind);
        if (result != SAR_OK) {
            std::printf("error 0x%08x\n", result);
            status = 2;
            break;
        }
        std::printf("event %u %s\n", kind, std::string(name, length < sizeof name ? length : sizeof name).c_str());
        std::fflush(stdout);
    }
    ::dlclose(library);
    return status;
}
