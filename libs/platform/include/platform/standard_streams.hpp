#pragma once
// The standard streams of this process. A launcher may start a program with descriptors 0, 1 or 2
// closed; the first files and sockets it opens would then take their numbers, and every console
// line would land in them.

namespace platform {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (0 for reading, 1 and 2 for
// writing); the others are left as they are. Called first thing in main, before anything opens
// a descriptor.
void fill_closed_standard_streams();

}  // namespace platform
