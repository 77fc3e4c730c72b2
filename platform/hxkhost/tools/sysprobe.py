#!/usr/bin/python3
"""Stand-in for the hypervisor's system-information shell, run as
"sysprobe -e get|set|ls NODE [VALUE ...]": it asks the host program at
$HXK_ROOT (its admin socket host.sock) for the node and prints what a get
reads, or a listing's entries one a line. Exit status 0 when the host
answered ok. A node with a recorded output (recorded.py) in the root's
file answers with it; one the host does not serve falls back to the
outputs shipped beside this file."""

import os
import socket
import sys

import recorded


def main(argv):
    args = argv[1:]
    if len(args) < 3 or args[0] != "-e" or args[1] not in ("get", "set", "ls"):
        sys.stderr.write("usage: sysprobe -e get|set|ls NODE [VALUE ...]\n")
        return 2
    words = [a.strip() for a in args[1:]]
    # The host reads one line of words: a word of its own with a blank or
    # line break inside could not reach it as one.
    if any(not w or any(c.isspace() for c in w) for w in words):
        sys.stderr.write("sysprobe: an argument holds white space\n")
        return 2
    root = os.environ.get("HXK_ROOT", "")
    entry = recorded.lookup(root, "sysprobe", args, shipped=False)
    if entry is None and not os.path.exists(os.path.join(root, "host.sock")):
        entry = recorded.lookup(root, "sysprobe", args)
    if entry is not None:
        return recorded.play(entry)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(os.path.join(root, "host.sock"))
            s.sendall(("node " + " ".join(words) + "\n").encode())
            reply = s.makefile().readline().rstrip("\n")
        except OSError as e:
            sys.stderr.write("sysprobe: no host at %s: %s\n" % (root, e))
            return 1
    if reply != "ok" and not reply.startswith("ok "):
        sys.stderr.write("sysprobe: %s\n" % reply)
        return 1
    for word in reply.split()[1:]:
        print(word)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
