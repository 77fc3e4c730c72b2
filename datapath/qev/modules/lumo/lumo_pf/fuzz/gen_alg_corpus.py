#!/usr/bin/python3
"""Writes the gateway decoders' seed corpus, corpus/alg/* (alg_fuzzer.cc).

Run from this folder: /usr/bin/python3 gen_alg_corpus.py
"""
import os
import struct

FTP, TFTP, RPC, TNS = 0, 1, 2, 3
RPC_TCP, V6 = 4, 8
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
    "tns_split": bytes([TNS]) + rec(SERVER, tns(5, 60, "")) + rec(SERVER, tns(6, 0, REDIRECT)),
}

os.makedirs("corpus/alg", exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join("corpus/alg", name), "wb") as f:
        f.write(data)
