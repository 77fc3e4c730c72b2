"""Descriptor properties of the host schemas as the Python runtime reads
them: explicit defaults, options, declaration order and services."""


def checks(module_for):
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    host = module_for("talvor/ozn/switching/host_config.proto")
    switch = host.HostSwitchMsg()
    check(switch.mode == host.HostSwitchMsg.STANDARD and not switch.HasField("mode"), "mode default")
    check(switch.overlay_encap == host.HostSwitchMsg.VXLAN, "overlay_encap reads VXLAN")
    check(host.SibrelProfileMsg().enabled is True, "sibrel enabled default")
    profiles = host.HostSwitchProfilesMsg.DESCRIPTOR.fields_by_name["ipfix_profile"]
    check(profiles.GetOptions().deprecated, "ipfix_profile deprecated")
    check([m.name for m in host.DESCRIPTOR.message_types_by_name.values()][:3] ==
          ["UplinkMsg", "NamedUplinkProfileMsg", "UplinkProfileMsg"], "host_config order")
    check(len(host.DESCRIPTOR.message_types_by_name) == 28, "host_config top-level messages")

    mp_lcp = module_for("talvor/ozn/config/mp_lcp_config.proto")
    ip = mp_lcp.ControllerInfoMsg.DESCRIPTOR.fields_by_name["ip"]
    check(ip.GetOptions().deprecated, "ControllerInfoMsg.ip deprecated")
    check(list(mp_lcp.DESCRIPTOR.services_by_name) == ["CtrlMgmtMpService", "CtrlMgmtHostService"],
          "controller services")

    l2 = module_for("talvor/ozn/switching/l2_service.proto")
    check(l2.DESCRIPTOR.GetOptions().java_generic_services, "l2 java_generic_services")
    check(l2.DESCRIPTOR.GetOptions().py_generic_services, "l2 py_generic_services")

    corvane = module_for("talvor/ozn/lcp/corvane.proto")
    rpc_options = module_for("talvor/ozn/rpc/service_options.proto")
    subscribe = corvane.DESCRIPTOR.services_by_name["CifConfigService"] \
        .methods_by_name["SubscribeCifConfig"].GetOptions()
    check(subscribe.Extensions[rpc_options.server_streaming], "SubscribeCifConfig streams")

    cif = module_for("talvor/ozn/lcp/container/cifconfig.proto")
    codes = [v.number for v in cif.CifConfigResponseMsg.DESCRIPTOR.enum_types_by_name["ReturnCode"].values]
    check(codes == [200, 412, 201], "ReturnCode declaration order")
    check(cif.CifConfigResponseMsg().return_code == 200, "return_code reads SUCCESS")

    thin = module_for("talvor/ozn/context/thinagent.proto")
    check(thin.VUrorWindowsOSInfo().isTerminalServer == 2147483647, "isTerminalServer default")
    package_list = thin.VUrorQueryPackageInfoList.DESCRIPTOR
    check([f.name for f in package_list.fields] == ["status", "packageEntry"], "package list order")

    health = module_for("talvor/ozn/context/health_status.proto")
    check(health.DESCRIPTOR.GetOptions().java_package == "talvor.ozn.quorin", "health java_package")
    check(health.DESCRIPTOR.GetOptions().java_outer_classname == "ContextHealth", "health outer class")

    mux = module_for("talvor/ozn/quorin/quorin_mux_config.proto")
    fullsync = mux.MuxConfigMsg.DESCRIPTOR.fields_by_name["fullsync"]
    check(fullsync.has_default_value and fullsync.default_value is False, "fullsync default")

    ids = module_for("talvor/ozn/context/ids/ids_event.proto")
    check(list(ids.DESCRIPTOR.services_by_name) ==
          ["IdsMpService", "IdsSecurityDataService", "IdsHostService"], "ids services")

    edge = module_for("talvor/ozn/edge/aggsvc_dp_messages.proto")
    check(edge.OznEdgeStatusRequestMsg().type == edge.OznEdgeStatusRequestMsg.PNIC_BONDS,
          "edge request type reads PNIC_BONDS")

    l3 = module_for("talvor/ozn/agg_service/l3/agg_svc_l3_msg.proto")
    check(len(l3.DESCRIPTOR.message_types_by_name) == 40, "l3 messages")
    check(list(l3.DESCRIPTOR.enum_types_by_name) == ["GracefulRestartMode", "EdgeNodeStatusEnum", "RouteOrigin"],
          "l3 top-level enums")

    agent = module_for("talvor/ozn/agg_service/agent/agg_svc_lcp_agents_msg.proto")
    check(agent.DESCRIPTOR.GetOptions().java_generic_services, "agent java_generic_services")
    check("LcpAgentRuntimeService" in agent.DESCRIPTOR.services_by_name, "agent runtime service")
    return failures
