#!/usr/bin/env python3
"""A stand-in IDS engine for the agent's tests: a Unix stream command socket
that answers each JSON request with one JSON object, as the engine does.

    ids_engine_double.py SOCKET REQUEST_LOG [--chunk N] [--fail COMMAND]...

Every request is parsed strictly; its raw text goes to REQUEST_LOG, one line
each, or "BAD <text>" when it is not a JSON object. Tenants live only as long
as the process, as the engine's do. --chunk sends replies N bytes at a time;
--fail answers COMMAND with an error. Prints "ready" once listening.
"""

import argparse
import json
import os
import socket
import sys
import threading
import time

state_lock = threading.Lock()
tenants = {}  # id -> {"filename": ..., "vlan": ...}
settings = {"alertlog": False, "loglevel": 4, "idsevt": False}
started = time.time()


def answer(request, failing):
    command = request.get("command")
    if "version" in request:
        return {"return": "OK"}
    if command in failing:
        return {"return": "NOK", "message": "scripted failure"}
    args = request.get("arguments", {})
    with state_lock:
        if command == "register-tenant":
            tenants[args["id"]] = {"filename": args["filename"], "vlan": 0}
            return {"return": "OK", "message": "done"}
        if command == "register-tenant-handler":
            if args["id"] not in tenants or args.get("htype") != "vlan":
                return {"return": "NOK", "message": "no tenant"}
            tenants[args["id"]]["vlan"] = args["hargs"]
            return {"return": "OK", "message": "done"}
        if command == "unregister-tenant-handler":
            if args["id"] not in tenants:
                return {"return": "NOK", "message": "no tenant"}
            tenants[args["id"]]["vlan"] = 0
            return {"return": "OK", "message": "done"}
        if command == "unregister-tenant":
            if tenants.pop(args["id"], None) is None:
                return {"return": "NOK", "message": "no tenant"}
            return {"return": "OK", "message": "done"}
        if command == "list-tenants":
            return {"return": "OK", "message": [
                {"filename": t["filename"], "tenant-id": i, "vlan-id": t["vlan"]}
                for i, t in sorted(tenants.items())]}
        if command == "dump-counters":
            return {"return": "OK", "message": {"tenants": len(tenants)}}
        if command == "uptime":
            return {"return": "OK", "message": int(time.time() - started) + 7}
        if command == "get-alertlog":
            return {"return": "OK", "message": settings["alertlog"]}
        if command == "set-alertlog":
            settings["alertlog"] = bool(args["enable"])
            return {"return": "OK", "message": settings["alertlog"]}
        if command == "get-loglevel":
            return {"return": "OK", "message": settings["loglevel"]}
        if command == "set-loglevel":
            settings["loglevel"] = int(args["level"])
            return {"return": "OK", "message": settings["loglevel"]}
        if command == "get-idsevt-syslog":
            return {"return": "OK", "message": settings["idsevt"]}
        if command == "write-idsevt-syslog":
            settings["idsevt"] = bool(args["enable"])
            return {"return": "OK", "message": settings["idsevt"]}
    return {"return": "NOK", "message": "unknown command"}


def serve(conn, options, log):
    decoder = json.JSONDecoder()
    pending = ""
    with conn:
        while True:
            data = conn.recv(4096)
            if not data:
                return
            pending += data.decode("utf-8", errors="replace")
            while pending:
                try:
                    request, end = decoder.raw_decode(pending)
                except ValueError:
                    break  # wait for more
                raw, pending = pending[:end], pending[end:].lstrip()
                with state_lock:
                    if isinstance(request, dict):
                        log.write(raw + "\n")
                    else:
                        log.write("BAD " + raw + "\n")
                    log.flush()
                reply = json.dumps(answer(request, options.fail) if isinstance(request, dict)
                                   else {"return": "NOK"}).encode()
                step = options.chunk or len(reply)
                for at in range(0, len(reply), step):
                    conn.sendall(reply[at:at + step])
                    if options.chunk:
                        time.sleep(0.01)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("socket")
    parser.add_argument("log")
    parser.add_argument("--chunk", type=int, default=0)
    parser.add_argument("--fail", action="append", default=[])
    options = parser.parse_args()
    if os.path.exists(options.socket):
        os.unlink(options.socket)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(options.socket)
    server.listen(8)
    log = open(options.log, "a")
    print("ready", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, options, log), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
