"""Descriptor properties of the core schemas as the Python runtime reads
them: field display options, method options and defaults. Run by the
cross-language check (schemas/testing/cross_language.py).
"""


def checks(module_for):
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
