// Compiled into every executable that runs the GUI (the sanitizer runtime asks the executable
// itself for these defaults, before any shared library is loaded).
#if defined(__SANITIZE_ADDRESS__)
// The desktop's D-Bus library, which Qt loads for the tray and the theme, keeps an allocation to the
// end of the process; the leak checker of sanitizer builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
// The X keyboard library hands strndup a name that is not NUL-terminated but is bounded by its
// length, which is fine; with strict string checks the sanitizer reads it as an overflow.
extern "C" const char* __asan_default_suppressions() { return "interceptor_via_lib:libxkbcommon-x11.so\n"; }
#endif
