#!/usr/bin/env bash
# Installs what the build needs, builds the client, the sidecar and the demo token in Release, and
# starts the client, which starts the sidecar from the server/ folder staged beside it.
# The demo token's control socket is $SOFTSKF_CONTROL_DIR/softskf.sock (the sidecar inherits the
# client's environment); README.md shows how to plug the demo key in and out through it.
# Without a display the GUI toolkit runs offscreen. The client replaces this shell, so a signal
# sent to this script's process (SIGTERM, Ctrl-C) reaches the client and stops it in order.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release --target talv_client vekta_server -j"${TALV_JOBS:-4}"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
fi
export SOFTSKF_CONTROL_DIR="${SOFTSKF_CONTROL_DIR:-${XDG_RUNTIME_DIR:-/tmp}/talv-softskf-$(id -u)}"
mkdir -p -m 700 "$SOFTSKF_CONTROL_DIR"
# In /tmp another user may have been first: with a link to a folder of this user's (-O follows it)
# or with a folder of their own.
if [ -L "${SOFTSKF_CONTROL_DIR%/}" ]; then
  echo "run.sh: $SOFTSKF_CONTROL_DIR is a symbolic link; set SOFTSKF_CONTROL_DIR to a folder of your own" >&2
  exit 1
fi
if [ ! -O "$SOFTSKF_CONTROL_DIR" ]; then
  echo "run.sh: $SOFTSKF_CONTROL_DIR belongs to another user; set SOFTSKF_CONTROL_DIR to a folder of your own" >&2
  exit 1
fi
echo "demo token control socket: $SOFTSKF_CONTROL_DIR/softskf.sock" >&2
exec build/release/client/talv_client "$@"
