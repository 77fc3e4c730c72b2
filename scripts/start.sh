#!/usr/bin/env bash
# Sets up and builds the project, then runs the system's first job on its
# defaults: the configuration store server, in the foreground until Ctrl-C
# (SIGINT/SIGTERM stop it in order). scripts/start-host.sh runs the host-kernel
# program with the datapath modules instead.
#   scripts/start.sh [--build-dir DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
if [ "${1:-}" = --build-dir ]; then build=$(cd "$2" && pwd); fi
"$root/scripts/setup.sh" --build-dir "$build"

run=$build/run
mkdir -p "$run"
schema=$build/velkdb/velkdb_schema.pb
database=$run/store-db
endpoint=tcp://127.0.0.1:2480

cat <<EOT

Starting store-server (Ctrl-C stops it):
  schema   $schema
  database $database (kept across starts; remove it for an empty store)
  listen   $endpoint
The agents reach the store at $endpoint under their client ids; the ids the
store knows and their rights are in schemas/talvor/ozn/velkdb/velkdb_clients.proto.
Log lines go to syslog (facility LOCAL6). Other programs built: $build/bin
(scripts/test.sh runs every test, scripts/start-host.sh runs the datapath host).
EOT
exec "$build/bin/store-server" --schema="$schema" --database="$database" --listen="$endpoint"
