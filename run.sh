#!/usr/bin/env bash
# Installs what the build needs, builds the client in Release and starts it.
# Without a display the GUI toolkit runs offscreen. The client replaces this shell, so a signal
# sent to this script's process (SIGTERM, Ctrl-C) reaches the client and stops it in order.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release --target talv_client -j"${TALV_JOBS:-4}"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
fi
exec build/release/client/talv_client "$@"
