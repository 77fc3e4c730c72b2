#!/usr/bin/env bash
# The two-host lab for a person (root): hostA and hostB, each a network
# namespace with store-server, hxkhost with the switch, port-control and
# overlay modules, and realizerd, joined by an underlay bridge; one logical
# switch with a VM on each host, the VMs resolving each other by ARP. It
# prints how to reach the VMs and holds the lab until Ctrl-C, which takes
# everything down: no namespace, process or file is left. Its files live in
# one temporary folder. The lab is tests/l2_road's road, with ozn-lab as the
# controller of both stores.
#   scripts/lab.sh [--build-dir DIR] [--no-setup]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
setup=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(cd "$2" && pwd); shift ;;
    --no-setup) setup=0 ;;
    *) echo "lab.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ "$(id -u)" != 0 ]; then
  echo "lab.sh: the lab needs root (network namespaces and taps): sudo bash scripts/lab.sh" >&2
  exit 1
fi
[ $setup = 0 ] || "$root/scripts/setup.sh" --build-dir "$build"
exec "$build/bin/ozn-lab" up
