#!/usr/bin/env bash
# Builds the fuzz targets with clang-14 and libFuzzer in build-fuzz/ and runs
# each of them for about a minute, half as many at once as the machine has
# cores ($OZN_FUZZ_JOBS): all at once, a starved target's input passes the
# ten-second limit and reads as a hang. Fails when a target finds a crash
# (the input is kept under build-fuzz/fuzz-out/<target>/).
#   scripts/fuzz.sh [seconds]        (default 60, or $OZN_FUZZ_SECONDS)
# Targets are found through build-fuzz/fuzz/*.corpus (cmake/OznFuzz.cmake),
# so a new ozn_add_fuzzer() joins without a change here.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-${OZN_FUZZ_SECONDS:-60}}
build=$root/build-fuzz
jobs=${OZN_BUILD_JOBS:-$(nproc)}

export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros,include_file_mtime,include_file_ctime}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}

cmake -S "$root" -B "$build" -G Ninja -DOZN_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs" --target ozn-fuzzers

shopt -s nullglob
lists=("$build"/fuzz/*.corpus)
if [ ${#lists[@]} -eq 0 ]; then
  echo "fuzz.sh: no fuzz targets in $build/fuzz" >&2
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
symbolizer=$(command -v llvm-symbolizer-14 || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer

slots=${OZN_FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}

# One target's run; its exit status goes beside its log.
run_target() {
  local name=$1 seeds=$2 out=$3
  if "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/" "$out/corpus" "$seeds" >"$out/log" 2>&1; then
    echo 0 >"$out/status"
  else
    echo $? >"$out/status"
  fi
}

names=()
for list in "${lists[@]}"; do
  name=$(basename "$list" .corpus)
  seeds=$(head -n1 "$list")
  out=$build/fuzz-out/$name
  rm -rf "$out"
  mkdir -p "$out/corpus"
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do
    wait -n || true
  done
  # New inputs go to the build's copy; the seeds in the tree stay as they are.
  run_target "$name" "$seeds" "$out" &
  names+=("$name")
done
wait

failed=0
for name in "${names[@]}"; do
  if [ "$(cat "$build/fuzz-out/$name/status" 2>/dev/null || echo 1)" = 0 ]; then
    echo "fuzz.sh: $name: $(grep -m1 -o 'Done [0-9]* runs.*' "$build/fuzz-out/$name/log" || echo done)"
  else
    failed=1
    echo "fuzz.sh: $name FAILED; the end of its log:" >&2
    tail -n 60 "$build/fuzz-out/$name/log" >&2
    ls "$build/fuzz-out/$name"/crash-* "$build/fuzz-out/$name"/leak-* "$build/fuzz-out/$name"/timeout-* \
      "$build/fuzz-out/$name"/oom-* 2>/dev/null >&2 || true
  fi
done
exit $failed
