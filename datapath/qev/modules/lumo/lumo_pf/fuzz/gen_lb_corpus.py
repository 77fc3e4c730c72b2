#!/usr/bin/python3
"""Writes corpus/lbupdate/*: load-balancer configuration-update messages.

Run from this folder: /usr/bin/python3 gen_lb_corpus.py
A message is a 16-byte head (entry count, full-sync flag at byte 12) and
entries of <type u8, 3 pad, length u32, record>.
"""
import ipaddress
import os
import struct


def uuid(kind, n):
    return struct.pack("<4I", 0x10000000 * kind + n, 0xA1B2C3D4, 0x8000ABCD, n)


def entry(etype, body):
    return struct.pack("<B3xI", etype, 8 + len(body)) + body


def name(text):
    return text.encode().ljust(100, b"\0")


def lbs(u, ctime, ports, default=False):
    body = u + struct.pack("<Q", ctime) + name("lbs") + struct.pack("<IB7x", len(ports), int(default))
    return entry(1, body + b"".join(ports))


def vs(u, lbs_u, pool_u, addr, port, proto=6, persist=0):
    a = ipaddress.ip_address(addr)
    body = u + lbs_u + pool_u + a.packed.ljust(16, b"\0")
    body += struct.pack("<III", persist, 0, 0) + struct.pack(">H", port) + bytes([proto, int(a.version == 4)])
    return entry(3, body + name("vs") + b"\x01\x00")


def pool(u, lbs_list, members):
    body = u + name("pool") + struct.pack("<II4x", len(lbs_list), len(members)) + b"".join(lbs_list)
    for addr, port in members:
        a = ipaddress.ip_address(addr)
        body += struct.pack("<B3x", int(a.version == 4)) + a.packed.ljust(16, b"\0") + struct.pack(">H2x", port)
    return entry(5, body)


def message(entries, full_sync=False):
    return struct.pack("<i8xB3x", len(entries), int(full_sync)) + b"".join(entries)


L, V, P, PORT = uuid(1, 1), uuid(2, 1), uuid(3, 1), uuid(9, 1)
members = [("10.1.0.1", 8080), ("10.1.0.2", 0), ("2001:db8::5", 443)]
seeds = {
    "delta": message([lbs(L, 100, [PORT]), pool(P, [L], members), vs(V, L, P, "192.0.2.80", 80, persist=30)]),
    "full_sync": message([lbs(L, 100, [PORT]), vs(V, L, P, "192.0.2.80", 80), pool(P, [L], members)], True),
    "deletes": message([lbs(L, 5, [PORT]), entry(4, V + L), entry(6, P + struct.pack("<I4x", 1) + L),
                        entry(2, L)]),
    "default": message([lbs(uuid(1, 2), 1, [], True), vs(uuid(2, 2), uuid(1, 2), P, "2001:db8::80", 80, 17)]),
}
os.makedirs("corpus/lbupdate", exist_ok=True)
for key, data in seeds.items():
    with open(os.path.join("corpus/lbupdate", key), "wb") as f:
        f.write(data)
