#!/usr/bin/python3
# A service VM for the service-insertion labs: every Geneve frame on the
# interface whose option carries an NSH goes back out with the service
# index lowered by one, as a service that has done its work answers. A
# line per frame tells the lab what passed.
# Usage: nsh_bouncer.py IFNAME [spoil], spoil one of "path" (an SPI nobody
# programmed, the index kept), "index" (an index without a hop) or
# "length" (an NSH length of 2 words); the proxy's own probes are answered
# as they are.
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
SPI_LOW_OFFSET = 6
LENGTH_OFFSET = 1
UNPROGRAMMED_INDEX = 5


def spoil(raw, at, how):
    if how == "path":
        raw[at + SPI_LOW_OFFSET] ^= 0xFF
        raw[at + SI_OFFSET] += 1  # as it came
    elif how == "index":
        raw[at + SI_OFFSET] = UNPROGRAMMED_INDEX
    elif how == "length":
        raw[at + LENGTH_OFFSET] = (raw[at + LENGTH_OFFSET] & 0xC0) | 2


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
    how = sys.argv[2] if len(sys.argv) > 2 else None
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
        if how and not nsh.oam:
            spoil(raw, at, how)
        s.send(bytes(raw))
        print("bounced spi=%d si=%d oam=%d" % (nsh.spi, nsh.si, nsh.oam), flush=True)


if __name__ == "__main__":
    main()
