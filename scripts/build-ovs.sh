#!/usr/bin/env bash
# Builds the Open vSwitch library (lib/ only, static, position-independent)
# from Debian's openvswitch-source into a cache outside the checkout, once per
# package version, and prints the cache folder:
#   <cache>/include/...            the library's headers and its config.h
#   <cache>/lib/libopenvswitch.a
#   <cache>/libs.private           the system libraries it needs at link time
# The cache is $OZN_CACHE_DIR (default /var/cache/ozn, or ~/.cache/ozn when
# that is not writable), so every clone and CI run on the machine shares it.
#   scripts/build-ovs.sh [--print-only]
set -euo pipefail

recipe=1  # bump when the way the library is built changes
tarball=/usr/src/openvswitch/openvswitch.tar.gz
version=$(dpkg-query -W -f='${Version}' openvswitch-source 2>/dev/null || true)
if [ -z "$version" ] || [ ! -f "$tarball" ]; then
  echo "build-ovs: openvswitch-source is not installed (scripts/packages.txt lists it)" >&2
  exit 1
fi

cache_root=${OZN_CACHE_DIR:-}
if [ -z "$cache_root" ]; then
  cache_root=/var/cache/ozn
  mkdir -p "$cache_root" 2>/dev/null && [ -w "$cache_root" ] || cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/ozn
fi
mkdir -p "$cache_root"
out=$cache_root/openvswitch-${version//[^A-Za-z0-9.+-]/_}-r$recipe

if [ -f "$out/.done" ]; then
  echo "$out"
  exit 0
fi
[ "${1:-}" = --print-only ] && exit 1

# One builder at a time; the others wait and then find it done.
exec 9>"$cache_root/.openvswitch.lock"
flock 9
if [ -f "$out/.done" ]; then
  echo "$out"
  exit 0
fi

jobs=${OZN_BUILD_JOBS:-4}
work=$(mktemp -d "$cache_root/.openvswitch-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/build.log
started=$(date +%s)
echo "build-ovs: building the Open vSwitch library $version in $work (log: $log)" >&2
(
  cd "$work"
  tar xzf "$tarball"
  cd openvswitch
  # Only what the library itself needs: no SSL (the command socket is a Unix
  # socket), no capabilities, no DPDK.
  ./configure --disable-ssl --disable-libcapng --enable-shared=no --with-pic \
    CFLAGS="-O2 -g -fPIC" PYTHON3="$(command -v python3)"
  printf 'print-%%:\n\t@echo $($*)\n' > "$work/print.mk"
  built=$(make -s -f Makefile -f "$work/print.mk" print-BUILT_SOURCES)
  # shellcheck disable=SC2086
  make -j"$jobs" $built
  make -j"$jobs" lib/libopenvswitch.la
) >"$log" 2>&1 || {
  tail -40 "$log" >&2
  echo "build-ovs: failed; the full log was $log" >&2
  trap - EXIT
  exit 1
}

src=$work/openvswitch
stage=$work/stage
mkdir -p "$stage/include" "$stage/lib"
cp "$src/lib/.libs/libopenvswitch.a" "$stage/lib/"
cp "$src/config.h" "$stage/include/"
(cd "$src/include" && find . -name '*.h' -exec cp --parents {} "$stage/include/" \;)
# The library's internal headers (unixctl.h, jsonrpc.h, ...) are part of its
# interface for programs that link it statically.
cp "$src"/lib/*.h "$stage/include/"
sed -n 's/^Libs.private: *//p' "$src/lib/libopenvswitch.pc" > "$stage/libs.private"
echo "$version" > "$stage/version"
touch "$stage/.done"
rm -rf "$out"
mv "$stage" "$out"
echo "build-ovs: done in $(( $(date +%s) - started )) s" >&2
echo "$out"
