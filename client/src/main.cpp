#include "startup/run_client.hpp"
#include "tray/startup_tray.hpp"

int main() {
    talv::startup::run_client(talv::tray::desktop_hooks());
    return 0;
}
