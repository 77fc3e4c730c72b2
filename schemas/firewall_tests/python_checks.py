"""Descriptor properties of the firewall and traceflow schemas as the Python
runtime reads them. Run by the cross-language check.
"""


def checks(module_for):
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    enums = module_for("talvor/ozn/firewall/application_firewall_enums.proto")
    l7 = enums.DESCRIPTOR.enum_types_by_name["L7Protocol"]
    check(len(l7.values) == 1984, "L7Protocol has 1984 values")
    check([v.number for v in l7.values[:1976]] == list(range(1976)), "L7Protocol 0 to 1975 in order")
    check(l7.values[-1].name == "APP_INVALID" and l7.values[-1].number == 0xFFFFFF, "APP_INVALID last")
    check(enums.DPOpType.Name(6) == "FW_iDENT_ATTR_OP_UPDATE", "DPOpType 6 name")

    services = module_for("talvor/ozn/traceflow/traceflow_services.proto")
    options = services.DESCRIPTOR.GetOptions()
    check(options.java_generic_services and options.py_generic_services, "traceflow services generic options")
    check(not options.HasField("cc_generic_services"), "traceflow services without cc generic services")
    check([s.name for s in services.DESCRIPTOR.services_by_name.values()] ==
          ["TraceflowPacketOutService", "TraceflowObservationService", "TraceflowMpService",
           "TraceflowHostService"], "traceflow services in order")
    mp = services.DESCRIPTOR.services_by_name["TraceflowMpService"].methods_by_name["MsgHandler"]
    check(mp.output_type.full_name == "talvor.ozn.VoidMsg", "MsgHandler answers VoidMsg")

    common = module_for("talvor/ozn/firewall/firewall_common.proto")
    check(common.DESCRIPTOR.GetOptions().ByteSize() == 0, "firewall common has no file options")
    rpc = common.DESCRIPTOR.services_by_name["UrlCategorizationRpc"]
    check(all(m.GetOptions().ByteSize() == 0 for m in rpc.methods), "url categorisation methods without options")
    check(common.ProtocolSpecMsg().alg == common.OracleTNS, "absent alg reads OracleTNS")
    return failures
