#!/usr/bin/python3
"""Writes corpus/lbcommand/migrate_*: the load-balancer migrate command (11)
as the channel carries it: <command u32, length u32, sub-command u32,
size u32, blob>.  The import seed carries the blob of corpus/lbexport/service
(written by gen_lb_export_corpus.py) without its selector byte.

Run from this folder: /usr/bin/python3 gen_lb_migrate_corpus.py
"""
import os
import struct


def migrate(sub, blob=b""):
    return struct.pack("<IIII", 11, 16 + len(blob), sub, 0) + blob


with open("corpus/lbexport/service", "rb") as f:
    service = f.read()[1:]
seeds = {
    "migrate_size": migrate(1),
    "migrate_export": migrate(2, bytes(2048)),
    "migrate_import": migrate(3, service),
}
os.makedirs("corpus/lbcommand", exist_ok=True)
for key, data in seeds.items():
    with open(os.path.join("corpus/lbcommand", key), "wb") as f:
        f.write(data)
