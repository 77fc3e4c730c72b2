#!/usr/bin/python3
"""Stand-in for the host's administration tools, run as "hostadmin",
"qevcli", "memtally", "qevcfg-hxknic" or "ozncli" (by the name it is
called under, in <root>/bin/ or <root>/sbin/). A command with a recorded
output (recorded.py) answers with it; the others below are worked out from
the root's files.

Interfaces come from <root>/etc/hxknics.json, a list of objects
{"name", "port", "ipv4", "netmask", "tags"}; every call is appended to
<root>/etc/hosttool.log, one line of arguments each.

The host firewall's commands, under "hostadmin" or "qevcli" ("network
firewall refresh", "network firewall ruleset set -e 0|1 -r <ruleset>") keep
the rulesets' states in <root>/etc/firewall.json and append
"<arguments> -> <status>" to <root>/etc/firewall.log; a command whose second
word ("refresh", "ruleset") is a line of <root>/etc/firewall.fail fails with
status 1."""

import json
import os
import sys

import recorded


def firewall(etc, args):
    try:
        with open(os.path.join(etc, "firewall.fail")) as f:
            failing = [line.strip() for line in f]
    except FileNotFoundError:
        failing = []
    path = os.path.join(etc, "firewall.json")
    try:
        with open(path) as f:
            state = json.load(f)
    except FileNotFoundError:
        state = {}
    words = args[2:]
    if words == ["refresh"]:
        status = 1 if "refresh" in failing else 0
    elif (len(words) == 6 and words[:2] == ["ruleset", "set"] and words[2] == "-e" and words[3] in ("0", "1")
          and words[4] == "-r"):
        status = 1 if "ruleset" in failing else 0
        if status == 0:
            state[words[5]] = words[3] == "1"
            with open(path, "w") as f:
                json.dump(state, f)
    else:
        sys.stderr.write("hostadmin: unknown firewall command: %s\n" % " ".join(args))
        status = 2
    with open(os.path.join(etc, "firewall.log"), "a") as log:
        log.write("%s -> %d\n" % (" ".join(args), status))
    return status


def main(argv):
    tool = os.path.basename(argv[0])
    root = os.path.dirname(os.path.dirname(os.path.abspath(argv[0])))
    etc = os.path.join(root, "etc")
    with open(os.path.join(etc, "hosttool.log"), "a") as log:
        log.write(" ".join([tool] + argv[1:]) + "\n")
    try:
        with open(os.path.join(etc, "hxknics.json")) as f:
            nics = json.load(f)
    except FileNotFoundError:
        nics = []

    entry = recorded.lookup(root, tool, argv[1:])
    if entry is not None:
        return recorded.play(entry)
    args = [a for a in argv[1:] if a not in ("--debug", "--formatter=json")]
    if tool in ("hostadmin", "qevcli") and args[:2] == ["network", "firewall"]:
        return firewall(etc, args)
    qev = tool == "qevcli"
    port_key = "GNSPort" if qev else "GNS Port"
    ip_key, mask_key = ("IPv4Address", "IPv4Netmask") if qev else ("IPv4 Address", "IPv4 Netmask")

    def find(name):
        for nic in nics:
            if nic.get("name") == name:
                return nic
        sys.stderr.write("Interface %s not found\n" % name)
        sys.exit(1)

    if args == ["network", "ip", "interface", "list"]:
        out = [{"Name": n["name"], port_key: n.get("port", "")} for n in nics]
    elif args[:5] == ["network", "ip", "interface", "ipv4", "get"] and args[5:6] == ["-i"] and len(args) == 7:
        nic = find(args[6])
        out = [{"Name": nic["name"], ip_key: nic.get("ipv4", ""), mask_key: nic.get("netmask", "")}]
    elif qev and args[:5] == ["network", "ip", "interface", "tag", "get"] and args[5:6] == ["-i"] and len(args) == 7:
        out = {"Tags": find(args[6]).get("tags", [])}
    else:
        sys.stderr.write("%s: unknown command: %s\n" % (tool, " ".join(argv[1:])))
        return 1
    json.dump(out, sys.stdout, indent=2)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
