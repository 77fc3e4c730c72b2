"""Decodes and encodes the cases written by cross_language_test.cc with the
Python runtime, from modules that protoc generated into a temp dir.

usage: cross_language.py <python module dir> <manifest> <result file>

Each manifest line is "<schema file>\t<message name>\t<bytes file>\t<text file>".
The result is JSON: per case the Python text of the C++ bytes, the bytes
Python writes back, and the bytes Python writes after reading the C++ text;
plus a list of failed descriptor checks.
"""

import importlib
import json
import sys


def module_for(schema_file):
    return importlib.import_module(schema_file[: -len(".proto")].replace("/", ".") + "_pb2")


def descriptor_checks():
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    core = module_for("talvor/ozn/core_types.proto")
    options = module_for("talvor/ozn/core_field_options.proto")
    ipv4 = core.IpAddressMsg.DESCRIPTOR.fields_by_name["ipv4"].GetOptions()
    check(ipv4.Extensions[options.uint32_as] == options.UINT32_IPV4, "ipv4 display option")
    mac = core.MacAddressMsg.DESCRIPTOR.fields_by_name["mac"].GetOptions()
    check(mac.Extensions[options.uint64_as] == options.UINT64_MAC_ADDRESS, "mac display option")

    rpc_options = module_for("talvor/ozn/rpc/service_options.proto")
    appl = module_for("talvor/ozn/messaging/applproxyinfo.proto")
    service = appl.DESCRIPTOR.services_by_name["ApplProxyInfoService"]
    subscribe = service.methods_by_name["Subscribe"].GetOptions()
    check(subscribe.Extensions[rpc_options.server_streaming], "Subscribe server streaming")
    check(subscribe.HasExtension(rpc_options.client_streaming), "Subscribe client streaming set")
    check(not subscribe.Extensions[rpc_options.client_streaming], "Subscribe client streaming false")
    handshake = module_for("talvor/ozn/handshake/version_mastership_handshake.proto")
    get_master = handshake.DESCRIPTOR.services_by_name["VersionMastershipHandshake"] \
        .methods_by_name["GetMaster"].GetOptions()
    check(get_master.Extensions[rpc_options.requires_local_context], "GetMaster local context")

    cli = module_for("talvor/ozn/cli/options.proto")
    net_cli = module_for("talvor/ozn/net/net_cli.proto")
    get_connections = net_cli.DESCRIPTOR.services_by_name["NetCliService"] \
        .methods_by_name["GetConnections"].GetOptions()
    check(get_connections.Extensions[cli.help] == "Retrieves all network connections.",
          "GetConnections help")

    managed = module_for("talvor/ozn/managed_resources.proto")
    alarm = module_for("talvor/ozn/monitoring/monitoring_alarm_config.proto")
    check(alarm.AlarmConfigMsg.DESCRIPTOR.GetOptions()
          .Extensions[managed.managedResourceOptionsMsg].skip_snapshot, "AlarmConfigMsg skip_snapshot")
    check(not alarm.AlarmConfigKeyMsg.DESCRIPTOR.GetOptions()
          .HasExtension(managed.managedResourceOptionsMsg), "AlarmConfigKeyMsg unmarked")

    rpc = module_for("talvor/ozn/rpc/ozn_rpc.proto")
    check(rpc.RpcStatusMsg().code == rpc.RpcStatusMsg.UNKNOWN, "rpc status default")
    return failures


def main():
    from google.protobuf import text_format
    from google.protobuf.internal import api_implementation

    if api_implementation.Type() != "python":
        sys.exit("expected the pure-Python protobuf runtime, got " + api_implementation.Type())

    module_dir, manifest, result_file = sys.argv[1:4]
    sys.path.insert(0, module_dir)
    results = {"cases": {}, "failures": descriptor_checks()}
    with open(manifest) as lines:
        for line in lines:
            schema_file, name, bytes_file, text_file = line.rstrip("\n").split("\t")
            cls = getattr(module_for(schema_file), name)
            with open(bytes_file, "rb") as f:
                decoded = cls.FromString(f.read())
            with open(text_file) as f:
                from_text = text_format.Parse(f.read(), cls())
            results["cases"][cls.DESCRIPTOR.full_name] = {
                "text": text_format.MessageToString(decoded),
                "reserialized": decoded.SerializeToString().hex(),
                "from_text": from_text.SerializeToString().hex(),
            }
    with open(result_file, "w") as out:
        json.dump(results, out)


if __name__ == "__main__":
    main()
