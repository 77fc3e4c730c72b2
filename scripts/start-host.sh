#!/usr/bin/env bash
# Sets up and builds the project, then runs the host-kernel program with the
# datapath modules loaded, in the foreground until Ctrl-C (SIGINT/SIGTERM
# unload the modules in reverse order).
#   scripts/start-host.sh [--build-dir DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
if [ "${1:-}" = --build-dir ]; then build=$(cd "$2" && pwd); fi
"$root/scripts/setup.sh" --build-dir "$build"

run=$build/run
mkdir -p "$run"
cat >"$run/host.yaml" <<EOF
name: host-1
root: $run/hxk
pcpus: 4
machineMemory: 32G
modulePath: [$build/modules]
modules:
  - oznt-core
  - oznt-rtm
  - oznt-traceflow
  - oznt-bfd
  - ozn-lumo
EOF

cat <<EOF

Starting hxkhost with $run/host.yaml (Ctrl-C stops it).
Its admin socket is $run/hxk/host.sock; one command a line, for example:
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"modules\n"); print(s.recv(4096).decode())' $run/hxk/host.sock
Devices are under $run/hxk/dev/, control-plane channels under $run/hxk/hxklink/.
Other programs built: $build/bin (scripts/test.sh runs every test).
EOF
exec "$build/bin/hxkhost" --config "$run/host.yaml"
