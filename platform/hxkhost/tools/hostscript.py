#!/usr/bin/python3
"""Stand-in for the hypervisor's host scripts, installed under $HXK_ROOT/bin
by the names they are run as:

  lumo_vm_list.sh   one line per running VM: the world id, ":" and the VM
                    UUID as 16 spaced bytes, two groups of eight joined by "-"
  check_ntp_cfg.sh  "1" when the host's time service works, else "0"
  lumo_heap_stats.sh  one line per firewall heap, "<name>:<type>,<free
                    bytes>,<size in bytes>", as recorded (recorded.py) under
                    the command line "lumo_heap_stats.sh"

The first two ask the host program at $HXK_ROOT (its admin socket
host.sock), or, run with an empty environment as the firewall's command
runner does, at the root whose bin/ they were run from. Exit status 0 when
the host answered ok; the recorded one exits with its recorded status."""

import os
import socket
import sys

import recorded


def host_root():
    root = os.environ.get("HXK_ROOT", "")
    if root:
        return root
    return os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[0])))


def ask(request):
    root = host_root()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(os.path.join(root, "host.sock"))
        s.sendall((request + "\n").encode())
        reply = s.makefile().readline().rstrip("\n")
    if reply != "ok" and not reply.startswith("ok "):
        raise OSError(reply)
    return reply.split()[1:]


def spaced(hex32):
    pairs = [hex32[i:i + 2] for i in range(0, 32, 2)]
    return " ".join(pairs[:8]) + "-" + " ".join(pairs[8:])


def vm_list():
    for entry in ask("vm list"):
        world, uuid = entry.split(":", 1)
        print("%s:%s" % (world, spaced(uuid)))


def check_ntp():
    print(ask("ntp")[0])


def heap_stats():
    entry = recorded.lookup(host_root(), "lumo_heap_stats.sh", [])
    if entry is None:
        raise OSError("no recorded heap statistics")
    return recorded.play(entry)


SCRIPTS = {"lumo_vm_list.sh": vm_list, "check_ntp_cfg.sh": check_ntp, "lumo_heap_stats.sh": heap_stats}


def main(argv):
    script = SCRIPTS.get(os.path.basename(argv[0]))
    if script is None:
        sys.stderr.write("hostscript: run as one of %s\n" % ", ".join(sorted(SCRIPTS)))
        return 2
    try:
        return script() or 0
    except OSError as e:
        sys.stderr.write("%s: %s\n" % (os.path.basename(argv[0]), e))
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
