#!/usr/bin/python3
"""Writes the seed corpora: corpus/frame/*, corpus/rule/* and corpus/identity/*.

Run from this folder: /usr/bin/python3 gen_corpus.py
Frame records are <ctl><length LE16><frame> (fuzz_engine.h); rule inputs
start with a patch count and patches (rule_fuzzer.cc).
"""
import os
import re
import struct

from scapy.all import ICMP, IP, TCP, UDP, Ether, ICMPv6EchoReply, ICMPv6EchoRequest, IPv6, Raw, raw

E_OUT = dict(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
E_IN = dict(src="02:00:00:00:00:02", dst="02:00:00:00:00:01")
A, B = "10.0.0.1", "10.0.0.2"
A6, B6 = "2001:db8::1", "2001:db8::2"
OUT, IN = 0, 1


def rec(direction, pkt, wait=0):
    b = raw(pkt)
    return bytes([direction | (wait << 2)]) + struct.pack("<H", len(b)) + b


def out4(l4):
    return Ether(**E_OUT) / IP(src=A, dst=B) / l4


def in4(l4):
    return Ether(**E_IN) / IP(src=B, dst=A) / l4


def out6(l4):
    return Ether(**E_OUT) / IPv6(src=A6, dst=B6) / l4


def in6(l4):
    return Ether(**E_IN) / IPv6(src=B6, dst=A6) / l4


opts = [("MSS", 1460), ("SAckOK", b""), ("Timestamp", (100, 0)), ("WScale", 7)]
handshake = [
    rec(OUT, out4(TCP(sport=40000, dport=80, seq=1000, flags="S", options=opts))),
    rec(IN, in4(TCP(sport=80, dport=40000, seq=5000, ack=1001, flags="SA",
                    options=[("MSS", 1400), ("SAckOK", b""), ("Timestamp", (900, 100)), ("WScale", 5)]))),
    rec(OUT, out4(TCP(sport=40000, dport=80, seq=1001, ack=5001, flags="A", window=512,
                      options=[("NOP", None), ("NOP", None), ("Timestamp", (101, 900))]))),
    rec(OUT, out4(TCP(sport=40000, dport=80, seq=1001, ack=5001, flags="PA", window=512) / Raw(b"GET /\r\n")), 1),
    rec(IN, in4(TCP(sport=80, dport=40000, seq=5001, ack=1008, flags="A",
                    options=[("NOP", None), ("NOP", None), ("SAck", (1008, 1010))]))),
    rec(OUT, out4(TCP(sport=40000, dport=80, seq=1008, ack=5001, flags="FA", window=512))),
    rec(IN, in4(TCP(sport=80, dport=40000, seq=5001, ack=1009, flags="FA"))),
    rec(OUT, out4(TCP(sport=40000, dport=80, seq=1009, ack=5002, flags="A", window=512))),
]
udp = [rec(OUT, out4(UDP(sport=5000, dport=53) / Raw(b"q" * 12))),
       rec(IN, in4(UDP(sport=53, dport=5000) / Raw(b"a" * 30)), 3)]
icmp = [rec(OUT, out4(ICMP(type=8, id=7, seq=1) / Raw(b"p" * 8))),
        rec(IN, in4(ICMP(type=0, id=7, seq=1) / Raw(b"p" * 8))),
        rec(IN, Ether(**E_IN) / IP(src="10.9.9.9", dst=A) /
            ICMP(type=3, code=4) / raw(IP(src=A, dst=B) / TCP(sport=40000, dport=80, seq=1000, flags="S"))[:28])]
v6 = [rec(OUT, out6(TCP(sport=40001, dport=443, seq=1, flags="S", options=opts))),
      rec(IN, in6(TCP(sport=443, dport=40001, seq=77, ack=2, flags="SA"))),
      rec(OUT, out6(TCP(sport=40001, dport=443, seq=2, ack=78, flags="A"))),
      rec(OUT, out6(ICMPv6EchoRequest(id=3, seq=1))),
      rec(IN, in6(ICMPv6EchoReply(id=3, seq=1)))]
reject = [rec(OUT, out4(TCP(sport=40002, dport=23, flags="S")))]
# Inbound SYNs overflowing the fuzzers' SYN cache (two buckets of two), then
# the SYN+ACK of the last and its ACK.
syn_flood = [rec(IN, in4(TCP(sport=41000 + i, dport=80, seq=7000 + i, flags="S"))) for i in range(6)] + [
    rec(OUT, out4(TCP(sport=80, dport=41005, seq=300, ack=7006, flags="SA", options=[("Timestamp", (5, 6))]))),
    rec(IN, in4(TCP(sport=41005, dport=80, seq=7006, ack=301, flags="A")))]

seeds = {"tcp_session": b"".join(handshake), "udp_exchange": b"".join(udp), "icmp": b"".join(icmp),
         "ipv6": b"".join(v6), "reject": b"".join(reject),
         "syn_flood": b"".join(syn_flood)}
# The same exchanges with a rule change (an empty record) after their first packet.
for name, recs in (("tcp_session", handshake), ("udp", udp), ("icmp", icmp)):
    seeds[name + "_revalidated"] = recs[0] + b"\x00\x00\x00" + b"".join(recs[1:])
# The crafted frames of the packet-entry table, one record each.
inc = open("../tests/entry_frames.inc").read()
for name, hexs in re.findall(r'\{"([^"]+)", "([0-9a-f]*)"\}', inc):
    b = bytes.fromhex(hexs)
    seeds["entry_" + name] = bytes([OUT]) + struct.pack("<H", len(b)) + b

for d in ("corpus/frame", "corpus/rule"):
    os.makedirs(d, exist_ok=True)
    for f in os.listdir(d):
        os.remove(os.path.join(d, f))
for name, data in seeds.items():
    open(os.path.join("corpus/frame", name), "wb").write(data)
# Rule inputs: the rules as built, and with a few bytes patched.
rule_seeds = {"as_built_" + n: b"\x00" + seeds[n] for n in ("tcp_session", "udp_exchange", "icmp", "ipv6")}
rule_seeds["patched"] = b"\x03" + bytes([0x10, 0x00, 0x01, 0x20, 0x00, 0x02, 0x30, 0x00, 0x06]) + seeds["tcp_session"]
# The first rule limited by a time profile named "t" (attr_flags at 1044,
# the time profile's name at 304).
rule_seeds["time_rule"] = b"\x02" + bytes([0x14, 0x04, 0x10, 0x30, 0x01, ord("t")]) + seeds["icmp"]
for name, data in rule_seeds.items():
    open(os.path.join("corpus/rule", name), "wb").write(data)

# Identity images: a u32 record count and u32 length, then node records of
# a u32 element count, a u32 length and the elements (tag, length, value).
def sid(rid):
    return bytes([1, 2, 0, 0, 0, 0, 0, 5]) + struct.pack("<II", 21, rid) + bytes(52)


def node(user, sids, begin=True, end=True):
    elems = ([b"\x00\x01\x00"] if begin else []) + [b"\x02\x44" + sid(user)]
    elems += [b"\x03\x44" + sid(s) for s in sids] + ([b"\x01\x01\x01"] if end else [])
    body = b"".join(elems)
    return struct.pack("<II", len(elems), 8 + len(body)) + body


def image(*nodes):
    body = b"".join(nodes)
    return struct.pack("<II", len(nodes), 8 + len(body)) + body


identity = {"one_user": image(node(1001, [512, 513])),
            "known_user_confirmed": image(node(1001, [513])),
            "two_users": image(node(1001, [513, 3000]), node(1002, [])),
            "no_end": image(node(1002, [513], end=False)),
            "no_begin": image(node(1002, [513], begin=False))}
os.makedirs("corpus/identity", exist_ok=True)
for name, data in identity.items():
    open(os.path.join("corpus/identity", name), "wb").write(data)
