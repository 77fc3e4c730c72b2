#!/usr/bin/env python3
"""Prints the bridge HA frames of a capture, one line each, as a decoder sees
them: the HA message's type, length and node TLV, then the BFD control packet
after it, decoded by scapy.  HA frames cross the underlay inside VXLAN or on
the VLAN, so both are looked into.

usage: ha_bfd_decode.py CAPTURE
line: src=MAC (of the outermost frame) ha_type=T ha_len=L node_tlv=N bfd_version=V state=S mult=M my=D your=D
"""
import struct
import sys

from scapy.all import Dot1Q, Ether, PcapReader, Raw
from scapy.contrib.bfd import BFD
from scapy.layers.vxlan import VXLAN

HA_ETHERTYPE = 0x8922
HA_MSG_LEN = 72  # the message with its padding; the BFD packet follows
NODE_TLV_AT = 17


def ha_bytes(frame):
    """The bytes after the HA EtherType of an Ethernet frame, or None."""
    layer = frame
    while layer is not None and not isinstance(layer, Raw):
        if isinstance(layer, (Ether, Dot1Q)) and layer.type == HA_ETHERTYPE:
            return bytes(layer.payload)
        layer = layer.payload if layer.payload else None
    return None


def decode(pkt):
    frames = [pkt]
    if VXLAN in pkt:
        frames.append(pkt[VXLAN].payload)
    for frame in frames:
        body = ha_bytes(frame)
        if body is None or len(body) < HA_MSG_LEN + 24:
            continue
        ha_type, ha_len = struct.unpack("!HH", body[:4])
        node_type, node_len = struct.unpack("!HH", body[NODE_TLV_AT:NODE_TLV_AT + 4])
        bfd = BFD(body[HA_MSG_LEN:])
        src = frame[Ether].src if Ether in frame else "?"
        return (f"src={src} ha_type={ha_type} ha_len={ha_len} node_tlv={node_type}/{node_len} "
                f"bfd_version={bfd.version} state={int(bfd.sta)} mult={bfd.detect_mult} "
                f"my={bfd.my_discriminator} your={bfd.your_discriminator}")
    return None


def main():
    with PcapReader(sys.argv[1]) as reader:
        for pkt in reader:
            line = decode(pkt)
            if line:
                print(line)


if __name__ == "__main__":
    main()
