#!/usr/bin/env python3
"""A small IPFIX collector for tests, written from RFC 7011: it listens on a
UDP port, decodes every message with the templates it has seen, and when it
has `--records` data records (or at --timeout) prints one line each:

  template DOMAIN ID ELEMENT:LENGTH:ENTERPRISE ...
  message DOMAIN SEQUENCE LENGTH SETID:RECORDS ...
  record DOMAIN TEMPLATE ELEMENT[/ENTERPRISE]=VALUE ...
  error TEXT

Numbers are decoded big-endian, addresses as text, variable-length fields
(length 0xffff on the wire: one octet, or 255 and two octets) as hex."""
import argparse
import ipaddress
import socket
import struct
import sys
import time

ADDRESSES = {8: 4, 12: 4, 27: 16, 28: 16}


def decode_value(eid, pen, raw):
    if pen == 0 and eid in ADDRESSES and len(raw) == ADDRESSES[eid]:
        return str(ipaddress.ip_address(raw))
    if pen == 32473 and eid in (881, 882, 883, 884):
        return str(ipaddress.ip_address(raw))
    if len(raw) <= 8 and not (pen == 32473 and eid == 898):
        return int.from_bytes(raw, "big")
    return raw.hex()


def parse_templates(body, domain, templates, errors):
    at = 0
    while at + 4 <= len(body):
        tid, count = struct.unpack_from(">HH", body, at)
        at += 4
        fields = []
        for _ in range(count):
            if at + 4 > len(body):
                errors.append("template %d runs past its set" % tid)
                return
            eid, length = struct.unpack_from(">HH", body, at)
            at += 4
            pen = 0
            if eid & 0x8000:
                pen, = struct.unpack_from(">I", body, at)
                at += 4
                eid &= 0x7FFF
            fields.append([eid, length, pen])
        templates["%d/%d" % (domain, tid)] = fields


def parse_data(body, domain, tid, template, records, errors):
    at = 0
    n = 0
    fixed_min = sum(1 if l == 0xFFFF else l for _, l, _ in template)
    while len(body) - at >= fixed_min:
        rec = {}
        for eid, length, pen in template:
            if length == 0xFFFF:
                length = body[at]
                at += 1
                if length == 255:
                    length, = struct.unpack_from(">H", body, at)
                    at += 2
            raw = body[at:at + length]
            if len(raw) != length:
                errors.append("record of %d runs past its set" % tid)
                return n
            at += length
            key = str(eid) if pen == 0 else "%d/%d" % (eid, pen)
            rec[key] = decode_value(eid, pen, raw)
        records.append({"domain": domain, "template": tid, "fields": rec})
        n += 1
    if at != len(body):
        errors.append("set %d leaves %d bytes" % (tid, len(body) - at))
    return n


def decode(msg, templates, messages, records, errors):
    if len(msg) < 16:
        errors.append("short message")
        return
    version, length, _, seq, domain = struct.unpack_from(">HHIII", msg, 0)
    if version != 10 or length != len(msg):
        errors.append("bad header: version %d length %d of %d" % (version, length, len(msg)))
        return
    sets = []
    at = 16
    while at + 4 <= len(msg):
        sid, slen = struct.unpack_from(">HH", msg, at)
        if slen < 4 or at + slen > len(msg):
            errors.append("set %d of length %d" % (sid, slen))
            break
        body = msg[at + 4:at + slen]
        if sid == 2:
            parse_templates(body, domain, templates, errors)
            sets.append([2, 0])
        elif sid >= 256:
            t = templates.get("%d/%d" % (domain, sid))
            if t is None:
                errors.append("data set %d before its template" % sid)
                sets.append([sid, -1])
            else:
                sets.append([sid, parse_data(body, domain, sid, t, records, errors)])
        at += slen
    messages.append({"domain": domain, "sequence": seq, "length": length, "sets": sets})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--records", type=int, required=True)
    p.add_argument("--timeout", type=float, default=60)
    a = p.parse_args()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", a.port))
    print("listening", flush=True)
    templates, messages, records, errors = {}, [], [], []
    end = time.monotonic() + a.timeout
    while len(records) < a.records and time.monotonic() < end:
        s.settimeout(max(0.05, end - time.monotonic()))
        try:
            msg = s.recv(65535)
        except socket.timeout:
            break
        decode(msg, templates, messages, records, errors)
    out = []
    for key, fields in templates.items():
        domain, tid = key.split("/")
        out.append("template %s %s %s" % (domain, tid, " ".join("%d:%d:%d" % tuple(f) for f in fields)))
    for m in messages:
        out.append("message %d %d %d %s" % (m["domain"], m["sequence"], m["length"],
                                            " ".join("%d:%d" % tuple(x) for x in m["sets"])))
    for r in records:
        out.append("record %d %d %s" % (r["domain"], r["template"],
                                        " ".join("%s=%s" % kv for kv in r["fields"].items())))
    for e in errors:
        out.append("error " + e)
    print("\n".join(out), flush=True)


if __name__ == "__main__":
    main()
