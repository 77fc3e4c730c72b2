#!/usr/bin/python3
"""Stand-in for the host's administration tools, run as "hostadmin" or
"qevcli" (by the name it is called under, in <root>/bin/).

Interfaces come from <root>/etc/hxknics.json, a list of objects
{"name", "port", "ipv4", "netmask", "tags"}; every call is appended to
<root>/etc/hosttool.log, one line of arguments each."""

import json
import os
import sys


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

    args = [a for a in argv[1:] if a not in ("--debug", "--formatter=json")]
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
