#!/usr/bin/python3
"""Writes the seed corpus corpus/attrset/* for attr_set_fuzzer.cc.

Run from this folder: /usr/bin/python3 gen_attrset_corpus.py
Each seed is <selector byte: 0 image, 1 older request><bytes>.
An image is <u32 sets><u32 length> then per set <u32 element count> and
elements <type><len><value> or <type>0<u32 len><value>.
"""
import os
import struct


def el(t, v):
    if 1 <= len(v) <= 255:
        return bytes([t, len(v)]) + v
    return bytes([t, 0]) + struct.pack("<I", len(v)) + v


def one_set(state_id, values):
    els = [el(0, b"\0"), el(2, struct.pack("<Q", state_id)), el(3, struct.pack("<I", 0))]
    for key, tag, payload in values:
        els += [el(4, struct.pack("<H", key)), el(tag, payload)]
    els.append(el(1, b"\1"))
    return struct.pack("<I", len(els)) + b"".join(els)


def image(sets):
    body = b"".join(sets)
    return struct.pack("<II", len(sets), 8 + len(body)) + body


uuid = bytes(range(1, 17)) + struct.pack("<H", 3) + b"db\0"
sid = bytes(4) + bytes([1, 2, 0, 0, 0, 0, 0, 5]) + struct.pack("<II", 21, 1001) + bytes(52)
seeds = {
    "number": image([one_set(1, [(10, 6, struct.pack("<Q", 42))])]),
    "mixed": image([one_set(2, [(7, 8, uuid), (8, 7, sid), (0, 5, struct.pack("<Q", 321))]),
                    one_set(3, [(10, 6, struct.pack("<Q", 7))])]),
    "long": image([one_set(4, [(7, 8, bytes(16) + struct.pack("<H", 300) + b"a" * 299 + b"\0")])]),
}
def older(records):
    head = bytearray(52)
    struct.pack_into("<i", head, 36, len(records))
    return bytes(head) + b"".join(records)


def record(state_id, groups):
    return struct.pack("<QIH", state_id, 0, len(groups)) + b"".join(groups)


apps = bytes([0, 0, 2, 0]) + bytes(6) + struct.pack("<Q", 1003321) + bytes(6) + struct.pack("<Q", 7)
passed = bytes([2, 7, 1, 0]) + struct.pack("<H", 3) + b"abc"
sids = bytes([5, 11, 1, 0]) + struct.pack("<H", len(sid)) + sid
seeds = {name: b"\0" + data for name, data in seeds.items()}
seeds["older"] = b"\1" + older([record(1, [apps, passed, sids]), record(2, [])])


def elem(tag, value):
    return bytes([tag, len(value)]) + value


def old_table(attrs):
    """A table image in element form whose addresses are older table attributes."""
    addrs = b""
    for kind, selector, value in attrs:
        fields = [elem(8, bytes([kind])), elem(9, bytes([selector])), elem(10, struct.pack("<I", 0)),
                  elem(12 if kind == 5 else 11, value), elem(17, bytes([40]))]
        addrs += struct.pack("<I", len(fields)) + b"".join(fields)
    tbl = elem(2, b"apps") + elem(3, struct.pack("<I", 1))
    rec = struct.pack("<III", 12 + len(tbl) + len(addrs), 2, len(attrs)) + tbl + addrs
    return struct.pack("<II", 1, 8 + len(rec)) + rec


seeds["table"] = b"\2" + old_table([(0, 0, struct.pack("<Q", 1003321)), (5, 11, sid[4:72].ljust(68, b"\0")),
                                    (0, 0, struct.pack("<Q", 80))])
os.makedirs("corpus/attrset", exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join("corpus/attrset", name), "wb") as f:
        f.write(data)
