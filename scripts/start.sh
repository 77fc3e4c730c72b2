#!/usr/bin/env bash
# Sets up and builds the project, then runs the host node on the shipped
# configuration of etc/: the configuration store store-server, the host
# program hxkhost with the datapath modules and the configuration agent
# realizerd connected to both, each started once the one before is ready. It
# stays in the foreground; Ctrl-C (SIGINT or SIGTERM) stops the daemons in
# reverse order and checks each one's exit status, and a daemon that ends on
# its own takes the others down. Root: the node is a network namespace of its
# own (etc/node.conf) with taps in it.
#   scripts/start.sh [--build-dir DIR] [--run-dir DIR] [--etc DIR] [--netns NAME] [--no-setup]
# --no-setup runs what DIR holds already; --run-dir (default DIR/run) takes the
# database, the host's root, the agent's /run and the logs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
run=
etc=$root/etc
netns=
setup=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(cd "$2" && pwd); shift ;;
    --run-dir) run=$2; shift ;;
    --etc) etc=$(cd "$2" && pwd); shift ;;
    --netns) netns=$2; shift ;;
    --no-setup) setup=0 ;;
    *) echo "start.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ $setup = 0 ] || "$root/scripts/setup.sh" --build-dir "$build"
if [ "$(id -u)" != 0 ]; then
  echo "start.sh: the host node needs root (it makes a network namespace and taps):" >&2
  echo "  sudo bash scripts/start.sh --no-setup" >&2
  exit 1
fi

# One "key value" line of node.conf.
conf() { awk -v k="$1" '$1 == k { $1 = ""; sub(/^ +/, ""); print; exit }' "$etc/node.conf"; }
netns=${netns:-$(conf netns)}
read -r vtep_dev vtep_addr <<<"$(conf vtep)"
mkdir -p "${run:=$build/run}"
run=$(cd "$run" && pwd)
logs=$run/logs
mkdir -p "$logs" "$run/agent-run"
export HXK_ROOT=$run/hxk
ready_timeout=${OZN_READY_TIMEOUT:-120}
stop_timeout=60

names=()
pids=()
made_netns=0
stopping=0
stopped=0
# A signal only asks the loops below to stop the node; whatever else ends
# the script stops what it started.
trap 'stopping=1' INT TERM
trap '[ $stopped = 1 ] || stop_all || true' EXIT

alive() {
  local state
  state=$(awk '/^State:/ { print $2 }' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

say() { echo "start.sh: $*"; }

# The daemon's own error lines ("hxkhost: ..."), which a long unload may have
# pushed up, then its last lines.
last_lines() {
  grep -E "^$1: " "$logs/$1.log" | tail -n 5 | sed 's/^/    /' || true
  echo "    ..."
  tail -n "${2:-15}" "$logs/$1.log" | sed 's/^/    /'
}

# Stops the daemons still running, the last started first; 1 when one of
# them ends otherwise than with status 0.
stop_all() {
  local failed=0 i pid status waited
  stopped=1
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    if alive "$pid"; then
      kill -TERM "$pid" 2>/dev/null || true
      for ((waited = 0; waited < stop_timeout * 5; waited++)); do
        alive "$pid" || break
        sleep 0.2 || true
      done
      if alive "$pid"; then
        say "${names[i]} did not stop in $stop_timeout s: killed"
        kill -KILL "$pid" 2>/dev/null || true
      fi
    fi
    status=0
    wait "$pid" 2>/dev/null || status=$?
    if [ "$status" = 0 ]; then
      say "${names[i]} stopped (status 0)"
    else
      failed=1
      say "${names[i]} ended with status $status; its last lines ($logs/${names[i]}.log):"
      last_lines "${names[i]}"
    fi
  done
  if [ $made_netns = 1 ]; then
    for pid in $(ip netns pids "$netns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns delete "$netns"
  fi
  return $failed
}

fail() {
  say "$*"
  stop_all || true
  exit 1
}

# start NAME READY-TEXT ARGV...: runs ARGV in the host's namespace, in a
# session of its own (a terminal's Ctrl-C reaches this script only, which
# stops the daemons in order), and waits for READY-TEXT in its output.
start() {
  local name=$1 ready=$2 waited=0
  shift 2
  : >"$logs/$name.log"  # before the wait below reads it: no line of an earlier run
  setsid ip netns exec "$netns" "$@" >"$logs/$name.log" 2>&1 </dev/null &
  names+=("$name")
  pids+=($!)
  say "starting $name (pid $!), waiting for \"$ready\""
  until grep -qF -- "$ready" "$logs/$name.log"; do
    [ $stopping = 0 ] || fail "stopped while $name was starting"
    if ! alive "${pids[-1]}"; then
      local status=0
      wait "${pids[-1]}" || status=$?
      unset 'pids[-1]' 'names[-1]'
      say "$name ended with status $status before it was ready; its last lines ($logs/$name.log):"
      last_lines "$name"
      fail "the host node did not start"
    fi
    ((waited++ < ready_timeout * 5)) || fail "$name was not ready after $ready_timeout s ($logs/$name.log)"
    sleep 0.2 || true  # a Ctrl-C reaches the sleep too
  done
}

if ip netns pids "$netns" >/dev/null 2>&1; then
  [ -z "$(ip netns pids "$netns")" ] || fail "namespace $netns is in use: another host node runs? (ip netns pids $netns)"
else
  ip netns add "$netns"
  made_netns=1
fi
ip -n "$netns" link set lo up

mapfile -t store_options < <(grep -v '^\s*#' "$etc/store-server.conf" | grep -v '^\s*$')
start store-server "store-server: serving on" "$build/bin/store-server" \
  --schema="$build/velkdb/velkdb_schema.pb" --database="$run/store-db" --listen="unix://$run/store.sock" \
  "${store_options[@]}"
start hxkhost "hxkhost ready" "$build/bin/hxkhost" --config "$etc/host.yaml"
ip -n "$netns" link set "$vtep_dev" up || fail "no tunnel endpoint $vtep_dev in $netns"
ip -n "$netns" addr replace "$vtep_addr" dev "$vtep_dev"
# The agent's command socket has a fixed path under /run: its /run is a folder
# of the run directory.
start realizerd "MsgDispatcher: start" unshare --mount sh -c 'mount --bind "$1" /run && shift && exec "$@"' \
  sh "$run/agent-run" "$build/bin/realizerd" -c "$etc/realizerd.xml"

modules=$(python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"modules\n")
print(s.makefile().readline().strip())' "$HXK_ROOT/host.sock" 2>&1 || true)
if [ -S /dev/log ]; then
  syslog="the system log (journalctl -f, or /var/log/syslog)"
else
  syslog="nowhere on this machine: no syslog daemon listens on /dev/log"
fi
cat <<EOF

The host node runs in the network namespace $netns (ip netns exec $netns ...); Ctrl-C stops it.
  store-server  pid ${pids[0]}: tcp://127.0.0.1:2480 in the namespace, unix://$run/store.sock from outside
                database $run/store-db (kept across starts)
  hxkhost       pid ${pids[1]}: $modules
                admin socket $HXK_ROOT/host.sock, devices $HXK_ROOT/dev/, the agent's channels $HXK_ROOT/hxklink/
                tunnel endpoint $vtep_dev $vtep_addr
  realizerd     pid ${pids[2]}: DaemonHealth on tcp://127.0.0.1:4097 in the namespace
                command socket $run/agent-run/talvor/realizerd/cfgagent-cli
                (ovs-appctl -t $run/agent-run/talvor/realizerd/cfgagent-cli list-commands)
Each daemon's console lines are in $logs/ (tail -f $logs/*.log); their syslog
lines (facility LOCAL6, and realizerd's as "cfgAgent") go to $syslog.
A logical switch with this host's VM port, written as the controller would, and what the host learned:
  $build/bin/ozn-lab --store unix://$run/store.sock write
  $build/bin/ozn-lab --store unix://$run/store.sock state
EOF

while [ $stopping = 0 ]; do
  for i in "${!pids[@]}"; do
    if ! alive "${pids[i]}"; then
      say "${names[i]} ended on its own: the others are stopped"
      stop_all || true
      exit 1
    fi
  done
  sleep 0.5 || true
done
say "stopping"
stop_all
