#!/usr/bin/env python3
# The managers' side of the exporter lab on the test broker (TLS): answers
# the agent's discovery, registers an application and sends it pulls.
# Bodies travel as hex; the test builds and reads them.
#
#   agg_manager.py PORT USER PASSWORD APP...
# then one command a line on stdin, one reply line each on stdout, framed as
# "#N REPLY #N." for the N-th command; APP is the first unless named:
#   discover HEX                  -> DISCOVERED
#   register [APP]                -> REGISTERED
#   pull TYPE HEX SECONDS [APP]   -> ANSWER {json} | NOANSWER
import json
import ssl
import sys

import pika

DISCOVERY_EXCHANGE = "discovery_exchange"
DISCOVERY_KEY = "com.talvor.ozn.messaging.discovery.request"
DISCOVERY_ANSWER_EXCHANGE = "discovery_response_exchange"
DISCOVERY_ANSWER_TYPE = "com.talvor.ozn.messaging.DiscoveryResponseMsg"
APP_INIT_TYPE = "com.talvor.ozn.messaging.appinit.AppInitMsg"
APP_INIT_CONFIG_TYPE = "com.talvor.ozn.messaging.appinit.AppInitConfigMsg"
CLIENT_QUEUE = "host.q0"
WAIT_SECONDS = 60

port, user, password, apps = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
# No heartbeats: the manager sits idle on stdin between commands.
connection = pika.BlockingConnection(pika.ConnectionParameters(
    host="127.0.0.1", port=port, credentials=pika.PlainCredentials(user, password),
    ssl_options=pika.SSLOptions(context), heartbeat=0))
channel = connection.channel()

for exchange in (DISCOVERY_EXCHANGE, DISCOVERY_ANSWER_EXCHANGE, "mp_exchange", "client_exchange"):
    channel.exchange_declare(exchange=exchange, exchange_type="direct")
# Declared before the agent starts, so that nothing it sends is lost.
channel.queue_declare(queue="mgr.discovery")
channel.queue_bind(queue="mgr.discovery", exchange=DISCOVERY_EXCHANGE, routing_key=DISCOVERY_KEY)
for queue in ["mgr." + app for app in apps] + ["mgr.acks", "mgr.pulls"]:
    channel.queue_declare(queue=queue)


def next_message(queue, seconds, wanted):
    for method, props, body in channel.consume(queue, inactivity_timeout=seconds):
        if method is None:
            break
        channel.basic_ack(method.delivery_tag)
        if wanted(props):
            channel.cancel()
            return props, body
    channel.cancel()
    return None, None


def discover(answer_hex):
    props, _ = next_message("mgr.discovery", WAIT_SECONDS, lambda p: True)
    if props is None:
        return "NODISCOVERY"
    channel.basic_publish(
        exchange=DISCOVERY_ANSWER_EXCHANGE, routing_key=props.reply_to, body=bytes.fromhex(answer_hex),
        properties=pika.BasicProperties(type=DISCOVERY_ANSWER_TYPE, headers={"__TypeId__": DISCOVERY_ANSWER_TYPE}))
    return "DISCOVERED"


def register(app):
    props, _ = next_message("mgr." + app, WAIT_SECONDS, lambda p: p.type == APP_INIT_TYPE)
    if props is None:
        return "NOREGISTRATION"
    # An empty configuration: the application asks for no routes of its own.
    channel.basic_publish(
        exchange="", routing_key=props.reply_to, body=b"",
        properties=pika.BasicProperties(
            app_id=app, type=APP_INIT_CONFIG_TYPE, user_id=user, correlation_id="init-" + app,
            reply_to="mgr.acks", content_type="application/x-protobuf",
            headers={"__TypeId__": APP_INIT_CONFIG_TYPE}))
    return "REGISTERED"


pulls = 0


def pull(kind, body_hex, seconds, app):
    global pulls
    pulls += 1
    correlation = "pull-%d" % pulls
    channel.basic_publish(
        exchange="", routing_key=CLIENT_QUEUE, body=bytes.fromhex(body_hex),
        properties=pika.BasicProperties(
            app_id=app, type=kind, user_id=user, correlation_id=correlation, reply_to="mgr.pulls",
            content_type="application/x-protobuf", headers={"__TypeId__": kind}))
    # An answer to an earlier pull that came late is passed over.
    props, body = next_message(
        "mgr.pulls", float(seconds),
        lambda p: p.correlation_id == correlation)
    if props is None:
        return "NOANSWER"
    headers = {k: (v.decode() if isinstance(v, bytes) else v) for k, v in (props.headers or {}).items()}
    return "ANSWER " + json.dumps({"type": props.type, "correlation_id": props.correlation_id,
                                   "headers": headers, "body_hex": body.hex()}, sort_keys=True)


print("READY", flush=True)
commands = 0
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "discover":
        reply = discover(words[1])
    elif words[0] == "register":
        reply = register(words[1] if len(words) > 1 else apps[0])
    elif words[0] == "pull":
        reply = pull(words[1], words[2] if words[2] != "-" else "", words[3],
                     words[4] if len(words) > 4 else apps[0])
    else:
        reply = "UNKNOWN " + words[0]
    commands += 1
    print("#%d %s #%d." % (commands, reply, commands), flush=True)
connection.close()
