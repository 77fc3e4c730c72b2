"""The managers' receiver of the health reports the agent publishes: binds a
queue to the exchange with the key, prints READY, then "REPORT <body hex>"
for every message until it is ended.

  report_consumer.py <port> <user> <password> <exchange> <key>

The broker's certificate is not checked: the agent is under test."""
import ssl
import sys

import pika

port, user, password, exchange, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
connection = pika.BlockingConnection(pika.ConnectionParameters(
    host="127.0.0.1", port=port, credentials=pika.PlainCredentials(user, password),
    ssl_options=pika.SSLOptions(context)))
channel = connection.channel()
channel.exchange_declare(exchange=exchange, exchange_type="direct")
queue = channel.queue_declare(queue="", exclusive=True).method.queue
channel.queue_bind(queue=queue, exchange=exchange, routing_key=key)
print("READY", flush=True)
for method, _, body in channel.consume(queue, inactivity_timeout=1):
    if method is None:
        continue
    print("REPORT " + body.hex(), flush=True)
    channel.basic_ack(method.delivery_tag)
