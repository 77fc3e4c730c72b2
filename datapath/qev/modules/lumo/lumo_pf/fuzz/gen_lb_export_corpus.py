#!/usr/bin/python3
"""Writes corpus/lbexport/*: load-balancer configuration blobs and persistence
tables, each behind the fuzzer's selector byte (0 blob, 1 table).

Run from this folder: /usr/bin/python3 gen_lb_export_corpus.py
Elements are <type u8, len u8, value>; integers little-endian.
"""
import ipaddress
import os
import struct


def uuid(kind, n):
    return struct.pack("<4I", 0x10000000 * kind + n, 0xA1B2C3D4, 0x8000ABCD, n)


def el(t, v):
    return struct.pack("<BB", t, len(v)) + v


def u(fmt, v):
    return struct.pack("<" + fmt, v)


def addr(text):
    return ipaddress.ip_address(text).packed.ljust(16, b"\0")


def record(lbs_u, elems):
    return struct.pack("<II", 24 + len(elems[1]), elems[0]) + lbs_u + elems[1]


def elements(pairs):
    return len(pairs), b"".join(el(t, v) for t, v in pairs)


def item(pairs):
    n, body = elements(pairs)
    return struct.pack("<II16x", 24 + len(body), n) + body


def list_rec(lbs_u, pool_u, items):
    body = b"".join(items)
    return struct.pack("<II", 40 + len(body), len(items)) + lbs_u + pool_u + body


def entry(etype, rec, items=1):
    return struct.pack("<IIII", etype, 16 + len(rec), items, 0) + rec


def blob(entries):
    body = b"".join(entries)
    return struct.pack("<IIII", 1, 16 + len(body), len(entries), 0) + body


ZERO = b"\0" * 16
L, V, P = uuid(1, 1), uuid(2, 1), uuid(3, 1)
glob = entry(1, record(ZERO, elements([(0, u("I", 2))] + [(i, u("Q", i)) for i in range(1, 52)])))
lbs = entry(2, record(L, elements([(1, L), (2, u("Q", 5)), (3, u("Q", 100)), (4, u("I", 1)), (5, b"\0"),
                                   (6, u("Q", 1000)), (7, u("Q", 3))] + [(i, u("Q", 0)) for i in range(8, 41)])))
lsp = entry(3, list_rec(L, ZERO, [item([(1, b"port-1".ljust(48, b"\0"))])]))
pool = entry(5, list_rec(L, ZERO, [item([(1, P), (2, u("I", 1))])]))
pms = [item([(1, addr(a)), (2, struct.pack(">H", port)), (3, bytes([af])), (4, u("Q", 1))])
       for a, port, af in [("10.1.0.1", 8080, 2), ("2001:db8::5", 443, 10)]]
pm = entry(6, list_rec(L, P, pms), 2)
vs = entry(4, list_rec(L, ZERO, [item([(1, V), (2, P), (3, addr("192.0.2.80")), (4, struct.pack(">H", 80)),
                                       (5, b"\x02"), (6, b"\x06"), (12, u("I", 300)), (13, u("I", 1800)),
                                       (15, b"\x01")])]))


def sip_entry(vs_u, pool_u, remaining_ms):
    pairs = [(1, vs_u), (2, pool_u), (3, addr("10.1.0.1")), (4, struct.pack(">H", 8080)), (5, b"\x02"),
             (6, addr("192.0.2.80")), (7, struct.pack(">H", 80)), (8, b"\x02"), (9, b"\x06"),
             (10, u("Q", remaining_ms))]
    n, body = elements(pairs)
    return struct.pack("<II", 8 + len(body), n) + body


def table(entries):
    body = b"".join(entries)
    return struct.pack("<II", len(entries), 8 + len(body)) + body


seeds = {
    "empty": b"\0" + blob([glob]),
    "service": b"\0" + blob([glob, lbs, lsp, pool, pm, vs]),
    "unknown_entry": b"\0" + blob([glob, entry(9, b"\0" * 24), lbs]),
    "sip_waiting": b"\1" + table([sip_entry(V, P, 250000), sip_entry(uuid(2, 2), P, 0)]),
}
os.makedirs("corpus/lbexport", exist_ok=True)
for key, data in seeds.items():
    with open(os.path.join("corpus/lbexport", key), "wb") as f:
        f.write(data)
