"""The managers' side of the agent's AMQP tests, with python3-pika over TLS.

  pika_peer.py <port> <user> <password> exchange <name>
      declares a direct exchange.
  pika_peer.py <port> <user> <password> publish <exchange> <key> [bool-header]
      publishes one message with properties and headers.
  pika_peer.py <port> <user> <password> consume <queue> [<exchange> <key>]
      declares the queue (bound to the exchange with the key when given),
      prints READY, and prints the first message it gets as one JSON line
      (properties, headers, body as text and in hex).
  pika_peer.py <port> <user> <password> publish-many <count>
      publishes <count> 1 KiB messages with an agent's report properties and
      headers on the default exchange (routed nowhere), then prints the
      seconds the publishing took (for the publish bench).
  pika_peer.py <port> <user> <password> send <exchange> <key> <user-id|-> <type-id> [<body-hex> [<type> [bool-header]]]
      publishes one message as a manager would: the user id ("-" for none;
      the broker refuses any but the login's), "__TypeId__", a correlation
      id and reply-to "mgr.reply", the body given in hex and the type; with
      a last argument also a boolean header "urgent".
  pika_peer.py <port> <user> <password> deliver <exchange> <key> <app> <type> <correlation-id> [<body-hex>]
      publishes one message of a manager for the local application <app>
      (its app id), with the login as user id and reply-to "mgr.reply".
  pika_peer.py <port> <user> <password> deliver-many <key> <app> <count>
      the same for <count> messages on the default exchange, bodies
      "m-0", "m-1", ..., printing STARTED after the first (load for a test
      that restarts the broker under it; it may end with the broker).
The broker's certificate is not checked here: the agent is under test.
"""
import json
import ssl
import sys
import time

import pika

port, user, password, command = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
parameters = pika.ConnectionParameters(
    host="127.0.0.1", port=port, credentials=pika.PlainCredentials(user, password),
    ssl_options=pika.SSLOptions(context))
connection = pika.BlockingConnection(parameters)
channel = connection.channel()

if command == "exchange":
    channel.exchange_declare(exchange=sys.argv[5], exchange_type="direct")
elif command == "publish":
    headers = {"client-id": "mgr-1", "__TypeId__": "com.talvor.Discovery", "count": 7,
               "big": 1 << 40}
    if len(sys.argv) > 7:
        headers["flag"] = True
    properties = pika.BasicProperties(
        app_id="stats", type="com.talvor.ozn.Discovery", reply_to="mgr.reply",
        correlation_id="corr-9", content_type="application/x-protobuf", message_id="m-1",
        headers=headers)
    channel.basic_publish(exchange=sys.argv[5], routing_key=sys.argv[6], body=b"discovery-body",
                          properties=properties)
elif command == "send":
    user_id = None if sys.argv[7] == "-" else sys.argv[7]
    body = bytes.fromhex(sys.argv[9]) if len(sys.argv) > 9 else b""
    kind = sys.argv[10] if len(sys.argv) > 10 else "com.talvor.ozn.messaging.Test"
    properties = pika.BasicProperties(
        app_id="mgr", type=kind, user_id=user_id, correlation_id="mgr-corr",
        reply_to="mgr.reply", content_type="application/protobuf", message_id="m-2",
        headers={"client-id": "mgr-1", "__TypeId__": sys.argv[8]})
    if len(sys.argv) > 11:
        properties.headers["urgent"] = True
    channel.basic_publish(exchange=sys.argv[5], routing_key=sys.argv[6], body=body, properties=properties)
elif command == "deliver":
    properties = pika.BasicProperties(
        app_id=sys.argv[7], type=sys.argv[8], user_id=user, correlation_id=sys.argv[9],
        reply_to="mgr.reply", content_type="application/x-protobuf", message_id="m-3",
        headers={"client-id": "mgr-1", "__TypeId__": sys.argv[8]})
    body = bytes.fromhex(sys.argv[10]) if len(sys.argv) > 10 else b""
    channel.basic_publish(exchange=sys.argv[5], routing_key=sys.argv[6], body=body, properties=properties)
elif command == "deliver-many":
    for i in range(int(sys.argv[7])):
        properties = pika.BasicProperties(
            app_id=sys.argv[6], type="com.talvor.ozn.Load", user_id=user, correlation_id="load-%d" % i,
            content_type="application/x-protobuf", headers={"__TypeId__": "com.talvor.ozn.Load"})
        channel.basic_publish(exchange="", routing_key=sys.argv[5], body=b"m-%d" % i, properties=properties)
        if i == 0:
            print("STARTED", flush=True)
elif command == "consume":
    queue = sys.argv[5]
    channel.queue_declare(queue=queue, auto_delete=True)
    if len(sys.argv) > 7:
        channel.exchange_declare(exchange=sys.argv[6], exchange_type="direct")
        channel.queue_bind(queue=queue, exchange=sys.argv[6], routing_key=sys.argv[7])
    print("READY", flush=True)
    for method, props, body in channel.consume(queue, inactivity_timeout=30):
        if method is None:
            print("TIMEOUT", flush=True)
            break
        out = {"app_id": props.app_id, "type": props.type, "correlation_id": props.correlation_id,
               "reply_to": props.reply_to, "content_type": props.content_type,
               "message_id": props.message_id, "expiration": props.expiration,
               "headers": {k: (v.decode() if isinstance(v, bytes) else v)
                           for k, v in (props.headers or {}).items()},
               "user_id": props.user_id, "delivery_mode": props.delivery_mode,
               "body": body.decode(errors="replace"), "body_hex": body.hex()}
        print("MESSAGE " + json.dumps(out, sort_keys=True), flush=True)
        channel.basic_ack(method.delivery_tag)
        break
elif command == "publish-many":
    count = int(sys.argv[5])
    properties = pika.BasicProperties(
        app_id="stats", type="com.talvor.ozn.Report", content_type="application/x-protobuf",
        message_id="12", delivery_mode=2, timestamp=1700000000,
        headers={"client-id": "host-7", "client-type": "HOST", "__TypeId__": "com.talvor.Report",
                 "session-id": "s-3", "application": "stats", "count": 5})
    body = b"p" * 1024
    start = time.perf_counter()
    for _ in range(count):
        channel.basic_publish(exchange="", routing_key="bench.nowhere", body=body,
                              properties=properties)
    # A round trip to the broker: everything published before it has been read.
    channel.queue_declare(queue="", exclusive=True)
    print(time.perf_counter() - start, flush=True)
connection.close()
