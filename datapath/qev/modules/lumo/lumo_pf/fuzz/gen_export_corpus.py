#!/usr/bin/python3
"""Writes the seed corpus corpus/export/* for export_fuzzer.cc.

Run from this folder: /usr/bin/python3 gen_export_corpus.py
Each seed is <family byte><record or block>; elements are <type><len><value> or
<type>0<u32 len><value>.
"""
import hashlib
import os
import struct


def el(t, v):
    if 1 <= len(v) <= 255:
        return bytes([t, len(v)]) + v
    return bytes([t, 0]) + struct.pack("<I", len(v)) + v


def u32(v):
    return struct.pack("<I", v)


def ruleset():
    info = [el(1, u32(0)), el(2, u32(1)), el(3, u32(0)), el(4, u32(0)), el(5, u32(0)),
            el(130, u32(0)), el(131, u32(0)), el(6, b"L3".ljust(64, b"\0")), el(7, bytes(64))]
    rule = [el(8, u32(0)), el(78, b"\x01"), el(79, b"\x01"), el(87, b"\x02"), el(88, b"\x06"),
            el(13, bytes([10, 1, 0, 0]) + bytes(12) + bytes([255, 255]) + bytes(22)),
            el(106, u32(1)), el(107, u32(0)), el(31, b"users".ljust(40, b"\0"))]
    body = b"".join(info) + u32(len(rule)) + b"".join(rule)
    return bytes([0]) + struct.pack("<III", 12 + len(body), len(info), 1) + body


def state():
    els = [el(1, struct.pack("<Q", 77)), el(2, u32(5)), el(6, b"\x02"), el(7, b"\x06"), el(8, b"\x01"),
           el(14, bytes(40)), el(48, struct.pack("<II", 2500000, 1)), el(73, b"\x01"), el(74, u32(21)),
           el(66, bytes(16)), el(67, bytes(16)), el(71, b"\x02"), el(72, bytes(16)), el(200, b"xx")]
    body = b"".join(els)
    return bytes([1]) + struct.pack("<II", 8 + len(body), len(els)) + body


def misc():
    els = [el(12, u32(1))] + [el(t, u32(30 + t)) for t in range(13, 35)] + [el(55, u32(5))]
    els += [el(35, u32(0x30001)), el(36, u32(0x30001)), el(37, bytes(768)), el(38, bytes(768)),
            el(39, bytes(304)), el(40, u32(100)), el(49, struct.pack("<Q", 9)), el(99, b"?")]
    body = b"".join(els)
    return bytes([2]) + struct.pack("<IIII", 5, 16 + len(body), len(body), len(els)) + body


def source_host():
    els = [el(1, b"RELEASEbuild-1".ljust(22, b"\0")), el(2, b"2026-12-30")]
    body = b"".join(els)
    return bytes([3]) + struct.pack("<III", 1, 12 + len(body), len(els)) + body


def gateways():
    binding = [el(5, b"\x02"), el(1, bytes([10, 0, 0, 1])), el(4, struct.pack(">H", 21)), el(6, b"\x01"),
               el(7, b"\x02"), el(8, u32(1))]
    port = [el(5, b"\x1c"), el(2, bytes(15) + b"\x09"), el(4, struct.pack(">H", 20001)), el(7, b"\x01"),
            el(6, b"\x06"), el(9, struct.pack(">H", 21)), el(11, b"\x01"), el(12, u32(1)),
            el(13, struct.pack("<Q", 5)), el(10, u32(100))]
    seeds = []
    for family, els in ((4, binding), (5, port)):
        body = b"".join(els)
        rec = struct.pack("<II", 8 + len(body), len(els)) + body
        seeds.append(bytes([family]) + struct.pack("<II", 1, 8 + len(rec)) + rec)
    return seeds


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "export")
    os.makedirs(out, exist_ok=True)
    for seed in [ruleset(), state(), misc(), source_host()] + gateways():
        with open(os.path.join(out, hashlib.sha1(seed).hexdigest()), "wb") as f:
            f.write(seed)


if __name__ == "__main__":
    main()
