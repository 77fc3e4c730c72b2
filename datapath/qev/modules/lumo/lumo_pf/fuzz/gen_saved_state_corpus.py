#!/usr/bin/python3
"""Writes the seed corpus corpus/savedstate/* for saved_state_fuzzer.cc.

Run from this folder: /usr/bin/python3 gen_saved_state_corpus.py
Element-format blobs are a 16-byte header (version, entries, total, 0) and
entries of (type, length with the 16-byte head, count, 0) and a section;
fixed-record blobs a 48-byte header of section and record sizes.
"""
import hashlib
import os
import struct


def u32(v):
    return struct.pack("<I", v)


def el(t, v):
    if 1 <= len(v) <= 255:
        return bytes([t, len(v)]) + v
    return bytes([t, 0]) + struct.pack("<I", len(v)) + v


def entry(t, count, section):
    return u32(t) + u32(16 + len(section)) + u32(count) + u32(0) + section


def blob(version, entries):
    body = b"".join(entries)
    return u32(version) + u32(len(entries)) + u32(16 + len(body)) + u32(0) + body


def source_host():
    e = el(1, b"RELEASEbuild-1".ljust(22, b"\0"))
    return entry(12, 1, u32(1) + u32(12 + len(e)) + u32(1) + e)


def states():
    fields = el(1, bytes(8)) + el(3, bytes(20)) + el(4, bytes(20)) + el(5, bytes(20)) + el(6, b"\x02") + el(7, b"\x11")
    rec = u32(8 + len(fields)) + u32(6) + fields
    return entry(3, 1, u32(1) + u32(8 + len(rec)) + rec)


def uuid(kind, n):
    # lb_support.cc's LbUuid: the service the fuzzer configures is (1, 7).
    return struct.pack("<4I", 0x10000000 * kind + n, 0xA1B2C3D4, 0x8000ABCD, n)


def balanced_states():
    # A connection of the fuzzer's balancer service and a plain one: the
    # first moves or is left behind by the service's mark, the second moves.
    def conn(n):
        lan = bytes([10, 0, 0, 1]) + bytes(12) + struct.pack(">H", 40000 + n) + bytes(2)
        ext = bytes([192, 0, 2, 80]) + bytes(12) + struct.pack(">H", 80) + bytes(2)
        return el(1, bytes(7) + bytes([n])) + el(3, lan) + el(4, lan) + el(5, ext) + el(6, b"\x02") + el(7, b"\x06")

    lb = conn(1) + el(66, uuid(1, 7)) + el(67, uuid(2, 7))
    plain = conn(2)
    recs = u32(8 + len(lb)) + u32(8) + lb + u32(8 + len(plain)) + u32(6) + plain
    return entry(3, 2, u32(2) + u32(8 + len(recs)) + recs)


def empty(t):
    return entry(t, 0, u32(0) + u32(8))


def fixed500():
    sizes = [16, 16, 48, 0, 8, 8, 1672]
    head = u32(500) + b"".join(u32(s) for s in sizes)
    head += struct.pack("<6H", 108, 1024, 472, 72, 80, 1672) + u32(0)
    tables = u32(0) + u32(108) + u32(0) + u32(0)
    rules = u32(16) + u32(0) + u32(0) + u32(1024)
    st = bytes(48)
    return head + tables + rules + st + u32(0) + u32(0) + u32(0) + u32(0) + bytes(1672)


seeds = [
    blob(1100, []),
    blob(1100, [source_host(), empty(1), empty(5), empty(6), states()]),
    blob(1000, [source_host(), states(), entry(14, 0, bytes(4))]),
    fixed500(),
    # Sizes of both parities: the service configured here, then restored.
    blob(1100, [source_host(), balanced_states()]),
    blob(1100, [source_host(), balanced_states()]) + b"\0",
]
os.makedirs("corpus/savedstate", exist_ok=True)
for s in seeds:
    with open(os.path.join("corpus/savedstate", hashlib.sha1(s).hexdigest()), "wb") as f:
        f.write(s)
