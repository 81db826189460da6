#include "startup/run_client.hpp"

int main() {
    talv::startup::run_client(talv::startup::headless_hooks());
    return 0;
}
