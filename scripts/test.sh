#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer + UBSan and warnings as errors,
# checks the layering of includes and links, and runs every test. Prints the build's wall time and ccache's statistics, so
# that a cold cache shows.
#   scripts/test.sh [--plain] [ctest arguments]
# --plain: the same with the plain build (-O2, the README's) in build/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
setup_args=(--sanitize)
build=$root/build-asan
if [ "${1:-}" = --plain ]; then
  setup_args=()
  build=$root/build
  shift
fi
build_start=$(date +%s)
"$root/scripts/setup.sh" "${setup_args[@]}"
echo "test.sh: setup and build of $(basename "$build") took $(( $(date +%s) - build_start )) s"
if command -v ccache >/dev/null; then ccache -s || true; fi
# The layers the code keeps, over the configured build (scripts/check_layers.py).
python3 "$root/scripts/check_layers.py" "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
# A test that fails is run once more, so one that loses a race with a loaded
# machine does not fail the run; every such test is listed at the end, and a
# second failure fails the run as before.
log=$build/test-run.log
set +e
ctest --output-on-failure -j "${OZN_TEST_JOBS:-$(nproc)}" --timeout 600 \
  --repeat "until-pass:${OZN_TEST_ATTEMPTS:-2}" "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
retried=$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*' "$log" | grep -v -e '\*\*\*Skipped' -e '(Disabled)' | sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .*$/\1/' | sort -u || true)
if [ -n "$retried" ]; then
  echo "test.sh: these tests failed once and were run again:"
  echo "$retried" | sed 's/^/  /'
fi
exit "$status"
