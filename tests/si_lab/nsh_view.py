#!/usr/bin/python3
# Service-insertion frames as a decoder reads NSH: each Geneve frame of the
# capture whose option holds an NSH becomes the outer Ethernet header, the
# NSH EtherType, the NSH and the inner frame; other frames are left out.
# Usage: nsh_view.py CAPTURE OUT.pcap
import sys

from scapy.contrib.geneve import GENEVE
from scapy.layers.l2 import Ether
from scapy.utils import rdpcap, wrpcap

NSH_ETHERTYPE = b"\x89\x4f"
NSH_OPTION_CLASS = 0x0104
NSH_OPTION_TYPE = 0x26


def main():
    out = []
    for frame in rdpcap(sys.argv[1]):
        if GENEVE not in frame or not frame[GENEVE].options:
            continue
        option = frame[GENEVE].options[0]
        if option.classid != NSH_OPTION_CLASS or option.type != NSH_OPTION_TYPE:
            continue
        raw = bytes(frame)
        out.append(Ether(raw[:12] + NSH_ETHERTYPE + bytes(option.data) + bytes(frame[GENEVE].payload)))
    wrpcap(sys.argv[2], out)
    print(len(out))


if __name__ == "__main__":
    main()
