#!/usr/bin/env bash
# Installs every Debian 12 package the project builds, tests and runs with.
# Idempotent: packages already present are skipped; apt-get update runs once, only when something is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev
  libssl-dev openssl
  nlohmann-json3-dev
  libtomlplusplus-dev
  libspdlog-dev libfmt-dev
  libsqlite3-dev sqlite3
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-qpa-plugins
  libpsl-dev publicsuffix
  libtbb-dev
  libexpected-dev
  libgtest-dev libgmock-dev
  valgrind
  libbenchmark-dev
  libbotan-2-dev botan
  fonts-noto-cjk
  xvfb xdotool x11-utils imagemagick libxcb1-dev openbox xterm
  chromium firefox-esr python3 curl
  clang-14 libclang-rt-14-dev
  procps iproute2
)

# --fuzz: also what the fuzzing build's reports need, llvm-symbolizer (llvm-14), without which a fuzzer
# prints bare addresses; the tests do not run it.
case "${1:-}" in
  "") ;;
  --fuzz) packages+=(llvm-14) ;;
  *) echo "usage: $0 [--fuzz]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: installing packages needs root, and sudo is not installed: run $0 as root," \
      "or install sudo as root (apt-get install sudo) and add yourself to the sudo group" >&2
    exit 1
  fi
  # sudo's env_reset drops DEBIAN_FRONTEND, and debconf would then ask on the terminal.
  as_root=(sudo DEBIAN_FRONTEND=noninteractive)
fi
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
