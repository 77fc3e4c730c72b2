#!/usr/bin/env python3
"""A trunk port in user space: frames from the access side leave the trunk
side with an 802.1Q tag, frames of that VLAN from the trunk side leave the
access side without it; other VLANs and untagged trunk frames are dropped.

  vlan_tagger.py ACCESS_DEV TRUNK_DEV VID

The underlay's bridge filters no VLANs on this kernel, so this stands in for
a VLAN port on it. Prints "tagging" once both sockets are bound, and on
SIGTERM the frame counts it moved each way.
"""
import select
import signal
import socket
import struct
import sys

ETH_P_ALL = 0x0003
ETH_P_8021Q = 0x8100
SOL_PACKET = 263
PACKET_AUXDATA = 8
PACKET_OUTGOING = 4
TP_STATUS_VLAN_VALID = 0x10
# struct tpacket_auxdata: status, len, snaplen, mac, net, vlan_tci, vlan_tpid
AUXDATA = struct.Struct("IIIHHHH")
MAX_FRAME = 65536


def open_raw(dev):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
    s.bind((dev, 0))
    return s


def receive(s):
    """A frame as it was on the wire (a tag the kernel lifted into its
    metadata put back), or None for one this host sent."""
    frame, anc, _, addr = s.recvmsg(MAX_FRAME, socket.CMSG_SPACE(AUXDATA.size))
    if addr[2] == PACKET_OUTGOING:
        return None
    for level, kind, data in anc:
        if level != SOL_PACKET or kind != PACKET_AUXDATA or len(data) < AUXDATA.size:
            continue
        status, _, _, _, _, tci, tpid = AUXDATA.unpack_from(data)
        if status & TP_STATUS_VLAN_VALID or tci:
            frame = frame[:12] + struct.pack("!HH", tpid or ETH_P_8021Q, tci) + frame[12:]
    return frame


def main():
    access_dev, trunk_dev, vid = sys.argv[1], sys.argv[2], int(sys.argv[3])
    access, trunk = open_raw(access_dev), open_raw(trunk_dev)
    tag = struct.pack("!HH", ETH_P_8021Q, vid)
    counts = {"tagged": 0, "untagged": 0, "dropped": 0}

    def stop(*_):
        print("tagged %(tagged)d untagged %(untagged)d dropped %(dropped)d" % counts, flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    print("tagging", flush=True)
    while True:
        ready, _, _ = select.select([access, trunk], [], [])
        for s in ready:
            frame = receive(s)
            if frame is None or len(frame) < 14:
                continue
            try:
                if s is access:
                    trunk.send(frame[:12] + tag + frame[12:])
                    counts["tagged"] += 1
                elif len(frame) >= 18 and frame[12:14] == tag[:2] and \
                        struct.unpack("!H", frame[14:16])[0] & 0x0fff == vid:
                    access.send(frame[:12] + frame[16:])
                    counts["untagged"] += 1
                else:
                    counts["dropped"] += 1
            except OSError:
                # A full queue or an oversized frame: lost, as on a wire.
                counts["dropped"] += 1


if __name__ == "__main__":
    main()
