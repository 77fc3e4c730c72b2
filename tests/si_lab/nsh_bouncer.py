#!/usr/bin/python3
# A service VM for the service-insertion labs: every Geneve frame on the
# interface whose option carries an NSH goes back out with the service
# index lowered by one, as a service that has done its work answers. A
# line per frame tells the lab what passed.
import socket
import sys

from scapy.contrib.geneve import GENEVE
from scapy.contrib.nsh import NSH
from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Ether

GENEVE_PORT = 6081
NSH_OPTION_CLASS = 0x0104
NSH_OPTION_TYPE = 0x26
OPTION_HEADER = 4
SI_OFFSET = 7  # within the NSH


def nsh_offset(frame):
    """Where the NSH starts in the frame, or None for frames not ours."""
    if IP not in frame or UDP not in frame or frame[UDP].dport != GENEVE_PORT:
        return None
    if GENEVE not in frame or not frame[GENEVE].options:
        return None
    option = frame[GENEVE].options[0]
    if option.classid != NSH_OPTION_CLASS or option.type != NSH_OPTION_TYPE:
        return None
    return 14 + frame[IP].ihl * 4 + 8 + 8 + OPTION_HEADER


def main():
    ifname = sys.argv[1]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
    s.bind((ifname, 0))
    print("bouncing on", ifname, flush=True)
    while True:
        data, address = s.recvfrom(65535)
        if address[2] == socket.PACKET_OUTGOING:
            continue
        at = nsh_offset(Ether(data))
        if at is None:
            continue
        nsh = NSH(data[at:at + 24])
        raw = bytearray(data)
        if raw[at + SI_OFFSET] > 0:
            raw[at + SI_OFFSET] -= 1
        s.send(bytes(raw))
        print("bounced spi=%d si=%d oam=%d" % (nsh.spi, nsh.si, nsh.oam), flush=True)


if __name__ == "__main__":
    main()
