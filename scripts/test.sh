#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer + UBSan and warnings as errors, and
# runs every test. Prints the build's wall time and ccache's statistics, so
# that a cold cache shows.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_start=$(date +%s)
"$root/scripts/setup.sh" --sanitize
echo "test.sh: setup and build took $(( $(date +%s) - build_start )) s"
if command -v ccache >/dev/null; then ccache -s || true; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$root/build-asan"
ctest --output-on-failure -j "${OZN_TEST_JOBS:-$(nproc)}" --timeout 600 "$@"
