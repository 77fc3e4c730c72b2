#!/usr/bin/python3
"""Reads a topic from its first message to its end with kcat and decodes
each message as the given protobuf type.

    read_topic.py <descriptor set> <bootstrap> <topic> <message type> [tuples]

Prints one line per message: "message <host_id> <record count>" for flow
batches, then "record <source port> <dest port> <vm uuid>" per record; for
other types the message's text form on one line. With "tuples" a record's
line is "tuple <source> <source port> <dest> <dest port> <protocol>"."""

import ipaddress
import subprocess
import sys

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory, text_format


def message_class(descriptor_path, name):
    files = descriptor_pb2.FileDescriptorSet()
    with open(descriptor_path, "rb") as f:
        files.ParseFromString(f.read())
    pool = descriptor_pool.DescriptorPool()
    for f in files.file:
        pool.Add(f)
    descriptor = pool.FindMessageTypeByName(name)
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(descriptor)
    return message_factory.MessageFactory(pool).GetPrototype(descriptor)


def payloads(bootstrap, topic):
    # Each message framed by its length, 32 bits big-endian.
    out = subprocess.run(["kcat", "-C", "-q", "-e", "-o", "beginning", "-b", bootstrap, "-t", topic, "-f", "%R%s"],
                         check=True, capture_output=True, timeout=30).stdout
    at = 0
    while at + 4 <= len(out):
        size = int.from_bytes(out[at:at + 4], "big")
        yield out[at + 4:at + 4 + size]
        at += 4 + size


def address(a):
    if a.HasField("ipv4"):
        return str(ipaddress.IPv4Address(a.ipv4))
    if not a.HasField("ipv6"):
        return "-"
    # The flow export writes the IPv6 text form into the field.
    if len(a.ipv6) == 16:
        return str(ipaddress.IPv6Address(a.ipv6))
    return str(ipaddress.IPv6Address(a.ipv6.decode("ascii")))


def main(argv):
    tuples = len(argv) > 5 and argv[5] == "tuples"
    cls = message_class(argv[1], argv[4])
    for payload in payloads(argv[2], argv[3]):
        msg = cls()
        msg.ParseFromString(payload)
        if argv[4].endswith("FlowRecordPaceMsg"):
            print("message %s %d" % (msg.host_id, len(msg.record)))
            for r in msg.record:
                if tuples:
                    print("tuple %s %d %s %d %d" % (address(r.source_ip_address), r.source_port,
                                                    address(r.dest_ip_address), r.dest_port, r.protocol))
                else:
                    print("record %d %d %s" % (r.source_port, r.dest_port, r.vm_uuid))
        else:
            print(text_format.MessageToString(msg, as_one_line=True))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
