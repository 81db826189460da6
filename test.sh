#!/usr/bin/env bash
# Installs what is needed, builds the Debug configuration with AddressSanitizer and
# UndefinedBehaviorSanitizer (at -O0, which keeps compile times short), and runs every test.
# The project's libraries are shared objects in this build, so its executables stay small: the
# build directory takes under 3 GB instead of 14. Libraries and tests compile their sources in batches
# (TALV_UNITY_LIBS, TALV_UNITY_TESTS), which on two cores takes minutes off the build.
set -euo pipefail
cd "$(dirname "$0")"

# Each phase's time, printed at the end (also after a phase that failed), so a CI log shows them apart.
phase_times=()
phase=
phase_start=$SECONDS
run_start=$SECONDS
begin_phase() {
  [ -z "$phase" ] || phase_times+=("$phase $((SECONDS - phase_start)) s")
  phase=$1
  phase_start=$SECONDS
}
# Set by the signal that cut the run short (SIGTERM, SIGINT, SIGHUP: the phase's own program may
# have died of it too, and then reports a failure).
signalled=
report_phases() {
  local status=$? outcome=
  if [ -n "$signalled" ]; then
    outcome=' (failed: cut short by a signal)'
  elif [ "$status" -ne 0 ]; then
    outcome=' (failed)'
  fi
  [ -z "$phase" ] || phase_times+=("$phase $((SECONDS - phase_start)) s$outcome")
  for line in "${phase_times[@]}"; do echo "test.sh: $line" >&2; done
  echo "test.sh: total $((SECONDS - run_start)) s" >&2
}
trap report_phases EXIT
for signal in TERM INT HUP; do
  # shellcheck disable=SC2064
  trap "signalled=$signal; trap - $signal; kill -s $signal \$\$" "$signal"
done

begin_phase dependencies
./scripts/install-deps.sh

build=build/debug-asan
jobs=$(nproc)
# The benchmarks are compiled here only to keep them building; on a machine of two cores or fewer
# their five Asio-heavy files cost a minute and a half of a half-hour run, so they are left to the
# Release build that measures with them (README, Benchmarks).
bench=ON
[ "$jobs" -gt 2 ] || bench=OFF
# Many tests spend their time waiting for the programs they start; on a small machine one more
# test at a time keeps both cores busy.
test_jobs=$jobs
[ "$jobs" -gt 2 ] || test_jobs=$((jobs + 1))
mkdir -p build
begin_phase configure
echo "test.sh: $(df -Ph build | awk 'NR == 2 { print $4 }') free for the build, $jobs jobs, benchmarks $bench" >&2
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DTALV_SANITIZE=ON \
  -DTALV_BENCH="$bench" \
  -DTALV_SHARED_LIBS=ON \
  -DTALV_UNITY_LIBS=ON
begin_phase build
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
begin_phase tests
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" --timeout 600
