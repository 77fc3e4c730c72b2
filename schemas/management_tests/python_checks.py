"""Descriptor properties of the management-area schemas as the Python
runtime reads them. Run by the cross-language check.
"""


def checks(module_for):
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    sfhc = module_for("talvor/ozn/sfhc/service_fabric_message.proto")
    message = sfhc.SfhcMessage()
    check(not message.return_same_correlationid and not message.HasField("return_same_correlationid"),
          "return_same_correlationid reads false while absent")
    check(sfhc.SfhcMessage.DESCRIPTOR.fields_by_name["return_same_correlationid"].has_default_value,
          "return_same_correlationid declares its default")
    check(message.message_type == sfhc.MT_INIT, "absent message_type reads MT_INIT")

    ida = module_for("talvor/ozn/ida/inventory_discovery_message.proto")
    interface = ida.Interface.DESCRIPTOR.fields_by_name["id"]
    check(interface.label == interface.LABEL_REQUIRED, "Interface.id required")
    check(not ida.Host(interface=[ida.Interface()]).IsInitialized(), "host with an interface without id incomplete")

    sha = module_for("talvor/ozn/sha/sha.proto")
    options = sha.DESCRIPTOR.GetOptions()
    check(options.py_generic_services and not options.HasField("java_generic_services"), "sha file options")
    check(sha.TnThreatMsg.TnThreatType.Name(1) == "THREAT_OVSDB_DISCONNETED", "threat name as spelled")

    cli = module_for("talvor/ozn/platform_management/central_cli.proto")
    check(cli.CentralCliStatusResponseMsg().status == 0, "absent cli status reads STATUS_INVALID")
    return failures
