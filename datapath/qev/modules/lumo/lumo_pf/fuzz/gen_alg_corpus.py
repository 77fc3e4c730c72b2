#!/usr/bin/python3
"""Writes the gateway decoders' seed corpus, corpus/alg/* (alg_fuzzer.cc).

Run from this folder: /usr/bin/python3 gen_alg_corpus.py
"""
import os
import struct

FTP, TFTP, RPC, TNS, DCE = 0, 1, 2, 3, 4
RPC_TCP, V6 = 8, 16
SERVER, CLIENT = 0, 1


def rec(side, payload):
    return bytes([side]) + struct.pack("<H", len(payload)) + payload


def words(*ws):
    return b"".join(struct.pack(">I", w) for w in ws)


def xdr_string(s):
    b = s.encode()
    return struct.pack(">I", len(b)) + b + b"\0" * (-len(b) % 4)


def call(xid, vers, proc, *args):
    return words(xid, 0, 2, 100000, vers, proc, 0, 0, 0, 0, *args)


def reply(xid, results):
    return words(xid, 1, 0, 0, 0, 0) + results


def marked(m):
    return words(0x80000000 | len(m)) + m


def tns(kind, word, text):
    t = text.encode()
    return struct.pack(">HHBBHH", 10 + len(t), 0, kind, 0, 0, word) + t


def le(v, n):
    return v.to_bytes(n, "little")


def uuid(a, b, c, d):
    return le(a, 4) + le(b, 2) + le(c, 2) + bytes(d) + le(1, 4)


EPM = uuid(0xE1AF8308, 0x5D1F, 0x11C9, [0x91, 0xA4, 0x08, 0x00, 0x2B, 0x14, 0xA0, 0xFA])
NDR = uuid(0x8A885D04, 0x1CEB, 0x11C9, [0x9F, 0xE8, 0x08, 0x00, 0x2B, 0x10, 0x48, 0x60])


def dce(kind, call_id, body):
    return bytes([5, 0, kind, 3, 0x10, 0, 0, 0]) + le(16 + len(body), 2) + le(0, 2) + le(call_id, 4) + body


def tower(port):
    floors = b"".join(le(1, 2) + bytes([i]) + le(2, 2) + le(0, 2) for i in (0x0D, 0x0D, 0x0B))
    return le(4, 2) + floors + le(1, 2) + bytes([7]) + le(2, 2) + port.to_bytes(2, "big")


def map_stub(t):
    s = bytes(20) + le(1, 4) + le(1, 4) + le(0, 4) + le(1, 4) + le(3, 4) + le(len(t), 4) + le(len(t), 4) + t
    return s + bytes(-len(s) % 4) + le(0, 4)


DCE_BIND = dce(11, 1, le(5840, 2) * 2 + le(0, 4) + le(1, 4) + le(0, 2) + le(1, 2) + EPM + NDR)
DCE_ACK = dce(12, 1, le(5840, 2) * 2 + le(0, 4) + le(4, 2) + b"135\0\0\0" + le(1, 4) + le(0, 4) + NDR)
DCE_MAP = dce(0, 2, le(16, 4) + le(0, 2) + le(3, 2) + bytes(16))
DCE_RESP = dce(2, 2, le(0, 4) + le(0, 4) + map_stub(tower(49154)))

REDIRECT = "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=10.0.0.5)(PORT=1530)))"
SEEDS = {
    "ftp_pasv": bytes([FTP]) + rec(CLIENT, b"PASV\r\n") + rec(SERVER, b"227 Entering Passive Mode (10,0,0,5,19,137)\r\n"),
    "ftp_port_eprt": bytes([FTP]) + rec(CLIENT, b"PORT 10,0,0,1,4,0\r\nEPRT |1|10.0.0.1|6275|\r\n"),
    "ftp_epsv_v6": bytes([FTP | V6]) + rec(CLIENT, b"EPSV\r\n") + rec(SERVER, b"229 Entering (|||6446|)\r\n"),
    "tftp_rrq": bytes([TFTP]) + rec(CLIENT, b"\0\1boot.img\0octet\0"),
    "rpc_getport_udp": bytes([RPC]) + rec(CLIENT, call(7, 2, 3, 100003, 3, 6, 0)) + rec(SERVER, reply(7, words(2049))),
    "rpc_getaddr_tcp": bytes([RPC | RPC_TCP]) + rec(CLIENT, marked(call(9, 3, 3)))
    + rec(SERVER, marked(reply(9, xdr_string("10.0.0.5.8.1")))),
    "rpc_dump": bytes([RPC]) + rec(CLIENT, call(3, 4, 4))
    + rec(SERVER, reply(3, words(1, 100003, 3) + xdr_string("tcp") + xdr_string("10.0.0.5.8.1")
                        + xdr_string("root") + words(0))),
    "tns_redirect": bytes([TNS]) + rec(SERVER, tns(5, len(REDIRECT), REDIRECT)),
    "dce_epm_map": bytes([DCE | RPC_TCP]) + rec(CLIENT, DCE_BIND) + rec(SERVER, DCE_ACK) + rec(CLIENT, DCE_MAP)
    + rec(SERVER, DCE_RESP),
    "tns_split": bytes([TNS]) + rec(SERVER, tns(5, 60, "")) + rec(SERVER, tns(6, 0, REDIRECT)),
}

def alg_entry(port, alg):
    e = bytearray(72)
    e[16:18] = port.to_bytes(2, "big")
    e[18], e[19] = 2, 1
    e[56:60] = alg.to_bytes(4, "little")
    return bytes(e)


COMMANDS = 64
SEEDS["commands"] = bytes([COMMANDS]) + bytes([0, 4, 2]) + alg_entry(2121, 1) + alg_entry(2122, 6) + bytes(
    [1, 4, 4]) + bytes([2, 0, 1]) + alg_entry(21, 1) + bytes([3, 2, 1]) + bytes(72) + bytes([4, 0, 2])

os.makedirs("corpus/alg", exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join("corpus/alg", name), "wb") as f:
        f.write(data)
