/* A tiny shared library for the loader tests: one counter per loaded object. */
static int counter;

int plugin_next(void) { return ++counter; }
