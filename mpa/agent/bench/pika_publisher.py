"""Publishes like the agent's publish bench does, with python3-pika's
blocking connection over TLS.

  pika_publisher.py <port> <user> <password> <count>
      connects, publishes <count> 1 KiB messages with the agent's properties
      and headers on the default exchange (routed nowhere), then prints the
      seconds the publishing took.
The broker's certificate is not checked: it is the bench's own.
"""
import ssl
import sys
import time

import pika

port, user, password, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
parameters = pika.ConnectionParameters(
    host="127.0.0.1", port=port, credentials=pika.PlainCredentials(user, password),
    ssl_options=pika.SSLOptions(context))
connection = pika.BlockingConnection(parameters)
channel = connection.channel()
properties = pika.BasicProperties(
    app_id="stats", type="com.talvor.ozn.Report", content_type="application/x-protobuf",
    message_id="12", delivery_mode=2, timestamp=1700000000,
    headers={"client-id": "host-7", "client-type": "HOST", "__TypeId__": "com.talvor.Report",
             "session-id": "s-3", "application": "stats", "count": 5})
body = b"p" * 1024
start = time.perf_counter()
for _ in range(count):
    channel.basic_publish(exchange="", routing_key="bench.nowhere", body=body, properties=properties)
# A round trip to the broker: everything published before it has been read.
channel.queue_declare(queue="", exclusive=True)
print(time.perf_counter() - start, flush=True)
connection.close()
