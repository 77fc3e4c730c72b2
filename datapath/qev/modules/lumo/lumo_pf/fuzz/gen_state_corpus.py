#!/usr/bin/env python3
"""Writes the seed corpus of the connection-request fuzzer: corpus/state/*.

Run from this folder: /usr/bin/python3 gen_state_corpus.py
Each seed is a command index, a version-and-states byte, then the record.
"""
import hashlib
import os
import struct

GETSTATES, EXPORTSTATES, GETFLOWS, GETSTATE, SETSTATEACTION = range(5)
V5, V6, V500, V1000, V1100 = range(5)
STATE, V500_STATE, ENTRY = 640, 472, 80


def copy(room):
    return struct.pack("<I44x", room) + bytes(room)


def seed(cmd, version, states, record):
    return bytes([cmd, version << 3 | states]) + record


seeds = [
    seed(GETSTATES, V1100, 3, copy(2 * STATE)),
    seed(GETSTATES, V1100, 5, copy(0)),
    seed(EXPORTSTATES, V1100, 4, copy(4 * STATE)),
    seed(EXPORTSTATES, V500, 5, copy(5 * V500_STATE)),
    seed(GETFLOWS, V1000, 2, copy(2 * STATE)),
    seed(GETSTATE, V1100, 1, struct.pack("<II", 1, 1) + bytes(STATE)),
    seed(SETSTATEACTION, V1100, 2, struct.pack("<II", 2, 0) + struct.pack("<Ii", 1, 0) + bytes(ENTRY - 8)
         + struct.pack("<Ii", 2, 0) + bytes(ENTRY - 8)),
]

os.makedirs("corpus/state", exist_ok=True)
for data in seeds:
    name = hashlib.sha1(data).hexdigest()
    open(os.path.join("corpus/state", name), "wb").write(data)
