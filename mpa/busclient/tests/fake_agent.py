"""A stand-in for the agent's local port, for the client library's tests.

Listens on 127.0.0.1:<port>, answers each registration with an ack and a
payload sent in small chunks, and prints one line per received document:
"DOC <index> <json>" with int64 values marked as {"$int64": n}. Commands on
stdin: "close" closes every connection; "stall" stops reading (the clients'
sends back up); "quit" ends the program.
"""
import json
import select
import socket
import struct
import sys
import time

import bson
from bson.int64 import Int64

port = int(sys.argv[1])
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
server.bind(("127.0.0.1", port))
server.listen(64)
print("LISTENING", flush=True)

connections = {}
stalled = False


def plain(value):
    if isinstance(value, Int64):
        return {"$int64": int(value)}
    if isinstance(value, bytes):
        return {"$bytes": len(value)}
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def frame(document):
    data = bson.encode(document)
    return struct.pack(">I", len(data)) + data


def answer(conn, document):
    ack = frame({"msg_type": Int64(2), "app_type": document.get("app_type", "")})
    payload = frame({"msg_type": Int64(3), "app_type": document.get("app_type", ""),
                     "amqp_routing_key": "to.app", "amqp_payload": b"hello",
                     "payload_len": Int64(5)})
    data = ack + payload
    for i in range(0, len(data), 3):
        conn.sendall(data[i:i + 3])
        time.sleep(0.001)


index = 0
while True:
    readers = [server, sys.stdin] + ([] if stalled else list(connections))
    ready, _, _ = select.select(readers, [], [], 5)
    for r in ready:
        if r is server:
            conn, _ = server.accept()
            connections[conn] = b""
        elif r is sys.stdin:
            command = sys.stdin.readline().strip()
            if command in ("close", "quit", ""):
                for conn in list(connections):
                    conn.close()
                connections.clear()
                print("CLOSED", flush=True)
                if command != "close":
                    sys.exit(0)
            elif command == "stall":
                stalled = True
                print("STALLED", flush=True)
        else:
            data = r.recv(65536)
            if not data:
                del connections[r]
                r.close()
                continue
            buf = connections[r] + data
            while len(buf) >= 4:
                (n,) = struct.unpack(">I", buf[:4])
                if len(buf) < 4 + n:
                    break
                document = bson.decode(buf[4:4 + n])
                buf = buf[4 + n:]
                print("DOC %d %s" % (index, json.dumps(plain(document))), flush=True)
                index += 1
                if document.get("msg_type") == 1:
                    answer(r, document)
            connections[r] = buf
