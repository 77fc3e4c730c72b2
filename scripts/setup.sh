#!/usr/bin/env bash
# Installs what the project needs (idempotent), then configures and builds.
#   scripts/setup.sh [--sanitize] [--build-dir DIR]
# Runs as root on a fresh Debian 12 machine; elsewhere it uses sudo for apt-get.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sanitize=OFF
build_dir=
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=ON ;;
    --build-dir) build_dir=$2; shift ;;
    *) echo "setup.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$build_dir" ] || { [ $sanitize = ON ] && build_dir=$root/build-asan || build_dir=$root/build; }

sudo_cmd=
[ "$(id -u)" = 0 ] || sudo_cmd=sudo
mapfile -t packages < <(grep -v '^\s*#' "$root/scripts/packages.txt" | grep -v '^\s*$')
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Objects are shared between clones of the project on this machine.
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros,include_file_mtime,include_file_ctime}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}

# Third-party libraries built from Debian's sources into a machine-wide cache.
bash "$root/scripts/build-ovs.sh" >/dev/null

cmake -S "$root" -B "$build_dir" -G Ninja -DOZN_SANITIZE=$sanitize
started=$(date +%s)
cmake --build "$build_dir" -j "${OZN_BUILD_JOBS:-$(nproc)}"
echo "setup: build took $(( $(date +%s) - started )) s (wall)"
