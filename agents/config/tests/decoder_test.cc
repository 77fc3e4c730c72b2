// The store decoder: store objects in, state-cache rows out, as one table;
// the inconsistencies it logs (LCP00028) and the text renderings.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/config/runtime/logger.h"
#include "agents/config/tests/row_printer.h"
#include "agents/config/store/decoder.h"
#include "agents/config/store/message_format.h"
#include "common/testing/log_capture.h"
#include "talvor/ozn/core_types.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_corvane.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_firewall.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_group.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_l3.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_realization.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_serviceinsertion.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_session.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_upm.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_corvane.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_group.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_realization.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_serviceinsertion.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_session.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace CfgAgent {

namespace {

namespace v = talvor::ozn::velkdb;
using google::protobuf::TextFormat;

// A text that does not parse adds a failure and prints itself, and the message as far as it was
// parsed is still returned: ASSERT cannot be used here, since it needs a function that returns
// void.
template <class M>
M Msg(const std::string& text) {
  M m;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &m)) << text;
  return m;
}
template <class M>
std::string Ser(const std::string& text) {
  return Msg<M>(text).SerializeAsString();
}

// Operation messages for a whole object: the one operation sits in `self`. Messages for tables
// such as the FIB have one operation per element instead.
const std::string kSet = "self { op: SET }";
const std::string kClear = "self { op: CLEAR }";

// An update of `type` with the three payloads in text form; an empty
// `old` text means no old body.
template <class M, class W>
MonitorUpdateMsg Update(v::ObjectType type, const std::string& value, const std::string& op,
                        std::optional<std::string> old = std::nullopt) {
  MonitorUpdateMsg u;
  u.set_object_type(type);
  u.set_value(Ser<M>(value));
  u.set_op_msg(Ser<W>(op));
  // The field is set for any text given, even an empty one; leaving the argument out is what
  // leaves the old body unset. The cases that test a missing old body do that.
  if (old) u.set_old_object_body(Ser<M>(*old));
  return u;
}

// Sets the right half alone, as `id { right: 1 }` in the texts does, so kId has the same bytes as
// the id the decoder puts into its rows.
std::string Uuid(uint64_t right) { return Ser<v::UuidMsg>("right: " + std::to_string(right)); }
const std::string kId = Uuid(1);

// Leaving out the last two arguments gives an object row: property 0 and an empty value.
VelkDBUpdateMsg Row(uint32_t type, const std::string& id, uint32_t op, uint32_t prop = 0, const std::string& value = "") {
  return VelkDBUpdateMsg(type, id, op, prop, value);
}

// One update goes in; `want` must equal the resulting rows in content and order, while `logs` are
// substrings looked for in the captured output, so further log lines do no harm.
struct Case {
  const char* name;
  MonitorUpdateMsg update;
  UpdateList want;
  std::vector<std::string> logs = {};  // lines that must appear
};

// Builds the table afresh on each call. One block checks its rows with EXPECTs while the table is
// being built, so those failures show up before the first case runs and without a case name.
std::vector<Case> Cases() {
  const uint32_t U = OPERATION_UPDATE, D = OPERATION_DELETE, A = OPERATION_APPEND, R = OPERATION_REMOVE;
  using LS = v::LogSwitchConfigMsg;
  using LSP = v::LogSwitchPortConfigMsg;
  const std::string id1 = "id { right: 1 } ";
  std::vector<Case> cases;

  // ---- object with properties ----
  {
    // In a SET, a field that is present becomes an update row and an absent one a delete row, so a
    // property dropped from the store object also leaves the config table. `hybrid` is set here
    // and makes no row.
    UpdateList want = {Row(LOG_SWITCH_CONFIG, kId, U), Row(LOG_SWITCH_CONFIG, kId, U, LS_VNI, Ser<LS>("vni: 5001"))};
    for (uint32_t p : {LS_REPLICATION_MODE, LS_TRANSPORT_BINDING, LS_VLAN, LS_ADMIN_STATE_UP, LS_TRANSPORT_ZONE_ID,
                       LS_ROUTING_DOMAIN_ID, LS_VLAN_TRUNK, LS_UPLINK_TEAMING_POLICY, LS_TYPE, LS_SP_SUBTYPE,
                       LS_MAC_MANAGEMENT, LS_SWITCH_NAME}) {
      want.push_back(Row(LOG_SWITCH_CONFIG, kId, D, p));
    }
    cases.push_back({"switch SET: object row, the VNI, deletes for the rest in table order",
                     Update<LS, v::LogSwitchConfigOpMsg>(v::LOG_SWITCH_CONFIG, id1 + "vni: 5001 hybrid: true", kSet),
                     want,
                     {"Decoder: Received LOG_SWITCH_CONFIG msg (Operation SET): 00000000-0000-0000-0000-000000000001 "
                      "(VNI: 5001)"}});
  }
  {
    // What counts is presence, not value: `vni: 0` and `admin_state_up: false` are set explicitly
    // and so must give updates, not deletes.
    auto u = Update<LS, v::LogSwitchConfigOpMsg>(v::LOG_SWITCH_CONFIG,
                                                id1 + "vni: 0 switch_name: \"ls\" mac_limit: 9 admin_state_up: false",
                                                kSet);
    UpdateList rows;
    Decoder::DecodeLogSwitchConfig(u, rows);
    UpdateList want;
    for (const auto& r : rows) want.push_back(r);
    auto at = [&](uint32_t p) {
      for (const auto& r : want) {
        if (r.propertyType == p) return r;
      }
      return VelkDBUpdateMsg();
    };
    // Checked here rather than spelt out: the zero VNI and false admin state
    // are present, and mac_limit comes before switch_name.
    EXPECT_EQ(at(LS_VNI), Row(LOG_SWITCH_CONFIG, kId, U, LS_VNI, Ser<LS>("vni: 0")));
    EXPECT_EQ(at(LS_ADMIN_STATE_UP), Row(LOG_SWITCH_CONFIG, kId, U, LS_ADMIN_STATE_UP, Ser<LS>("admin_state_up: false")));
    // These two checks compare values by place: the last row holds the switch name and the one
    // before it the MAC limit.
    EXPECT_EQ(std::prev(want.end(), 2)->propertyValue, Ser<LS>("mac_limit: 9"));
    EXPECT_EQ(std::prev(want.end())->propertyValue, Ser<LS>("switch_name: \"ls\""));
  }
  // The `vni` in the body is ignored. One object delete is enough, because the config table itself
  // finds and reports the properties stored under the object.
  cases.push_back({"switch CLEAR: one delete row",
                   Update<LS, v::LogSwitchConfigOpMsg>(v::LOG_SWITCH_CONFIG, id1 + "vni: 5", kClear),
                   {Row(LOG_SWITCH_CONFIG, kId, D)}});
  cases.push_back({"switch INSERT: no row",
                   Update<LS, v::LogSwitchConfigOpMsg>(v::LOG_SWITCH_CONFIG, id1 + "vni: 5", "self { op: INSERT }"),
                   {}});
  cases.push_back({"switch without self: INVALID, no row",
                   Update<LS, v::LogSwitchConfigOpMsg>(v::LOG_SWITCH_CONFIG, id1 + "vni: 5", ""),
                   {},
                   {"(Operation INVALID)"}});
  {
    // A repeated field is one property: its three elements share a single row, whose place is
    // between the QoS and IPFIX deletes, hence the two loops around it.
    const std::string targets = "mirror_target { key: 1 } mirror_target { key: 2 } mirror_target { key: 3 }";
    UpdateList want = {Row(LOG_SWITCH_PORT_CONFIG, kId, U),
                       Row(LOG_SWITCH_PORT_CONFIG, kId, U, LSP_SWITCH_ID, Ser<LSP>("log_switch_id { right: 9 }"))};
    for (uint32_t p : {LSP_ATTACHMENT, LSP_IP_DISCOVERY, LSP_SWITCH_SECURITY, LSP_QOS}) {
      want.push_back(Row(LOG_SWITCH_PORT_CONFIG, kId, D, p));
    }
    want.push_back(Row(LOG_SWITCH_PORT_CONFIG, kId, U, LSP_MIRROR_TARGETS, Ser<LSP>(targets)));
    for (uint32_t p : {LSP_IPFIX, LSP_ADMIN_STATE_UP, LSP_MAC_MANAGEMENT, LSP_ADDRESS_BINDINGS, LSP_EXTRA_CONFIGS,
                       LSP_IGNORE_BINDINGS}) {
      want.push_back(Row(LOG_SWITCH_PORT_CONFIG, kId, D, p));
    }
    cases.push_back({"port SET: three mirror targets in one row, in order",
                     Update<LSP, v::LogSwitchPortConfigOpMsg>(v::LOG_SWITCH_PORT_CONFIG,
                                                              id1 + "log_switch_id { right: 9 } " + targets, kSet),
                     want,
                     {"(LSwitch: 00000000-0000-0000-0000-000000000009)"}});
  }
  {
    using TN = v::TransportNodeConfigMsg;
    const std::string sw = "transport_switch { transport_switch_name: \"hs0\" }";
    cases.push_back({"transport node SET: revision makes no row",
                     Update<TN, v::TransportNodeConfigOpMsg>(v::TRANSPORT_NODE_CONFIG, id1 + sw + " revision: 4", kSet),
                     {Row(TRANSPORT_NODE_CONFIG, kId, U), Row(TRANSPORT_NODE_CONFIG, kId, D, TN_CERTIFICATE),
                      Row(TRANSPORT_NODE_CONFIG, kId, U, TN_TRANSPORT_SWITCHES, Ser<TN>(sw)),
                      Row(TRANSPORT_NODE_CONFIG, kId, D, TN_BFD), Row(TRANSPORT_NODE_CONFIG, kId, D, TN_TYPE),
                      Row(TRANSPORT_NODE_CONFIG, kId, D, TN_LABEL)}});
    using BC = v::BridgeClusterConfigMsg;
    // `bridge_node {}` has no fields but is present, so it is an update; the absent `bfd_ha` is a
    // delete.
    cases.push_back({"bridge cluster SET without bfd_ha",
                     Update<BC, v::BridgeClusterConfigOpMsg>(v::BRIDGE_CLUSTER_CONFIG, id1 + "bridge_node {}", kSet),
                     {Row(BRIDGE_CLUSTER_CONFIG, kId, U),
                      Row(BRIDGE_CLUSTER_CONFIG, kId, U, BRIDGE_NODES, Ser<BC>("bridge_node {}")),
                      Row(BRIDGE_CLUSTER_CONFIG, kId, D, BFD_HA)}});
  }

  // ---- L2 forwarding tables ----
  {
    using F = v::LogSwitchFibMsg;
    using FO = v::LogSwitchFibOpMsg;
    // The label number tells one VTEP from another in the cases below.
    auto vtep = [](int n) {
      v::LogSwitchVtepEntryMsg e;
      e.mutable_vtep_label()->set_label(n);
      return e;
    };
    auto vteps = [&](std::initializer_list<int> ns) {
      std::string t;
      for (int n : ns) t += "vtep { vtep_label { label: " + std::to_string(n) + " } } ";
      return t;
    };
    // The row value is the single VTEP entry, not the forwarding table it came from.
    auto rowOf = [&](uint32_t op, int n) { return Row(LOG_SWITCH_FIB, kId, op, L2_VTEP, vtep(n).SerializeAsString()); };
    // The CLEAR of the id wins: VTEP 1 is not added despite its INSERT, and the old VTEP 2 gets no
    // delete row of its own.
    cases.push_back({"fib CLEAR of the id: one row whatever the elements say",
                     Update<F, FO>(v::LOG_SWITCH_FIB, id1 + vteps({1}), "id { self { op: CLEAR } } vtep { self { op: INSERT } }",
                                   id1 + vteps({2})),
                     {Row(LOG_SWITCH_FIB, kId, D)}});
    // A single SET entry stands for the whole list: both old VTEPs, 1 and 2, are deleted and the
    // new 3 is added, although the operation list has one element.
    cases.push_back({"fib SET: object row, old VTEPs out, new ones in",
                     Update<F, FO>(v::LOG_SWITCH_FIB, id1 + vteps({3}), "id { self { op: SET } } vtep { self { op: SET } }",
                                   id1 + vteps({1, 2})),
                     {Row(LOG_SWITCH_FIB, kId, U), rowOf(D, 1), rowOf(D, 2), rowOf(U, 3)}});
    // The operation at index i refers to VTEP i of the message. Each delete is put in front of the
    // rows so far: index 0 gives [1], index 1 gives [2, 1].
    cases.push_back({"fib REMOVE twice: deletes at the front in reverse order",
                     Update<F, FO>(v::LOG_SWITCH_FIB, id1 + vteps({1, 2}),
                                   "vtep { self { op: REMOVE } } vtep { self { op: REMOVE } }"),
                     {rowOf(D, 2), rowOf(D, 1)}});
    // UPDATE pairs an old entry with a new one: the delete of 1 goes to the front, ahead of the
    // object row already written, and the update of 2 goes to the end.
    cases.push_back({"fib UPDATE under SET: old delete before the object row",
                     Update<F, FO>(v::LOG_SWITCH_FIB, id1 + vteps({2}), "id { self { op: SET } } vtep { self { op: UPDATE } }",
                                   id1 + vteps({1})),
                     {rowOf(D, 1), Row(LOG_SWITCH_FIB, kId, U), rowOf(U, 2)}});
    // 0x0a000001 is 167772161, the number written in the text below.
    v::LogSwitchIpEntryMsg ip;
    ip.mutable_ip()->set_ipv4(0x0a000001);
    // Index 0 adds VTEP 1; index 1 has no VTEP to match and ends that section with the error. The
    // IP section has its own list and still adds its row.
    cases.push_back({"fib INSERT past the list: LCP00028 ends the VTEP section only",
                     Update<F, FO>(v::LOG_SWITCH_FIB, id1 + vteps({1}) + "ip { ip { ipv4: 167772161 } }",
                                   "vtep { self { op: INSERT } } vtep { self { op: INSERT } } ip { self { op: APPEND } }"),
                     {rowOf(U, 1), Row(LOG_SWITCH_FIB, kId, U, L2_VM_IP, ip.SerializeAsString())},
                     {"Decoder: Logical switch vtep, msg size not match, op msg index 1 monitor update msg:",
                      "errorCode=\"LCP00028\""}});
    // The new VTEP 1 exists, yet UPDATE needs the old entry at index 0 to delete, and without an
    // old body there is none, so neither half of the pair is written.
    cases.push_back({"fib UPDATE without an old VTEP: old-size error, no row",
                     Update<F, FO>(v::LOG_SWITCH_FIB, id1 + vteps({1}), "vtep { self { op: UPDATE } }"),
                     {},
                     {"Decoder: Logical switch vtep, old msg size not match, op msg index 0 old msg index 0"}});
    // Old entries are counted per section, so the label's UPDATE still finds old label 7 at
    // position 0 after the VTEP's UPDATE has used old VTEP 4. Deletes go to the front and updates
    // to the end: [4 out, 5 in] becomes [7 out, 4 out, 5 in, 9 in].
    cases.push_back({"fib labels: an UPDATE in the VTEP section leaves the label position alone",
                     Update<F, FO>(v::LOG_SWITCH_FIB, id1 + vteps({5}) + "vtep_group_label: 9",
                                   "vtep { self { op: UPDATE } } vtep_group_label { op: UPDATE }",
                                   id1 + vteps({4}) + "vtep_group_label: 7"),
                     {Row(LOG_SWITCH_FIB, kId, D, L2_VTEP_GROUP_LABEL, Ser<v::VtepLabelMsg>("label: 7")), rowOf(D, 4),
                      rowOf(U, 5), Row(LOG_SWITCH_FIB, kId, U, L2_VTEP_GROUP_LABEL, Ser<v::VtepLabelMsg>("label: 9"))}});
    // Three VTEPs meet two operation entries: a SELECT, an entry with no operation, and nothing at
    // all for the third. None of them makes a row.
    cases.push_back({"fib: elements past the operation list and query operations give nothing",
                     Update<F, FO>(v::LOG_SWITCH_FIB, id1 + vteps({1, 2, 3}), "vtep { self { op: SELECT } } vtep { }"),
                     {}});
    cases.push_back({"routing domain fib: its own error text",
                     Update<v::RoutingDomainFibMsg, v::RoutingDomainFibOpMsg>(
                         v::ROUTING_DOMAIN_FIB, id1, "vtep { self { op: APPEND } }"),
                     {},
                     {"Decoder: Routing domain vtep, msg size not match, op msg index 0",
                      "Decoder: Received ROUTING_DOMAIN_FIB OP msg:"}});
    // The group's id is a number, so the row is keyed by its decimal text "12" instead of UUID
    // bytes.
    cases.push_back({"vtep group SET: one row keyed by the decimal id, the whole group",
                     Update<v::VtepGroupMsg, v::VtepGroupOpMsg>(v::VTEP_GROUP, "id: 12 vtep {}", kSet),
                     {Row(VTEP_GROUP, "12", U, L2_VTEP_GROUP, Ser<v::VtepGroupMsg>("id: 12 vtep {}"))}});
    cases.push_back({"vtep group CLEAR: empty value",
                     Update<v::VtepGroupMsg, v::VtepGroupOpMsg>(v::VTEP_GROUP, "id: 12", kClear),
                     {Row(VTEP_GROUP, "12", D, L2_VTEP_GROUP)}});
  }

  // ---- mirroring, flow export, profiles, containers, groups ----
  {
    using PMS = v::PortMirrorSessionMsg;
    // The filters get no row of their own: they travel in the value of the kind that is present,
    // here the RSPAN source, and the four absent kinds get plain deletes.
    const std::string filters = "mirror_filter { ip_protocol: 6 } mirror_filter { ip_protocol: 17 }";
    const std::string rspan = "rspan_src_mirror_session { destination_pnic: \"vmnic1\" }";
    cases.push_back({"mirror session SET: six rows in kind order, filters with the kind",
                     Update<PMS, v::PortMirrorSessionOpMsg>(v::PORT_MIRROR_SESSION, id1 + rspan + filters, kSet),
                     {Row(PORT_MIRROR_SESSION, kId, U), Row(PORT_MIRROR_SESSION, kId, D, PMS_LOGICAL_PORT_MIRROR_SESSION),
                      Row(PORT_MIRROR_SESSION, kId, D, PMS_UPLINK_PORT_MIRROR_SESSION),
                      Row(PORT_MIRROR_SESSION, kId, U, PMS_RSPAN_SRC_MIRROR_SESSION, Ser<PMS>(rspan + filters)),
                      Row(PORT_MIRROR_SESSION, kId, D, PMS_RSPAN_DST_MIRROR_SESSION),
                      Row(PORT_MIRROR_SESSION, kId, D, PMS_L3SPAN_MIRROR_SESSION)}});
    using IC = v::IpfixConfigurationMsg;
    // The rows follow the decoder's own order, not the property numbers, so sorting them by number
    // would break this case.
    cases.push_back({"ipfix SET: legacy (201) before global (200)",
                     Update<IC, v::IpfixConfigurationOpMsg>(v::IPFIX_CONFIGURATION,
                                                            id1 + "ipfix_switch_global_config {}", kSet),
                     {Row(IPFIX_CONFIGURATION, kId, U), Row(IPFIX_CONFIGURATION, kId, D, IPFIX_SWITCH_CONFIG_LEGACY),
                      Row(IPFIX_CONFIGURATION, kId, U, IPFIX_SWITCH_GLOBAL_CONFIG, Ser<IC>("ipfix_switch_global_config {}"))}});
    using P = v::ProfileMsg;
    cases.push_back({"profile SET of another type: the object row only",
                     Update<P, v::ProfileOpMsg>(v::PROFILE, id1 + "profile_type: DFW_FLOOD", kSet),
                     {Row(PROFILE, kId, U)}});
    // The CLEAR's body holds just the id, so the type that decides the outcome comes from the old
    // body: DFW_FLOOD gives nothing here, IPFIX_COLLECTOR in the next case gives a delete.
    cases.push_back({"profile CLEAR of another type: nothing",
                     Update<P, v::ProfileOpMsg>(v::PROFILE, id1, kClear, id1 + "profile_type: DFW_FLOOD"),
                     {}});
    cases.push_back({"profile CLEAR of a flow-export profile",
                     Update<P, v::ProfileOpMsg>(v::PROFILE, id1, kClear, id1 + "profile_type: IPFIX_COLLECTOR"),
                     {Row(PROFILE, kId, D)}});
    cases.push_back({"profile SET of a switch flow-export profile",
                     Update<P, v::ProfileOpMsg>(v::PROFILE, id1 + "profile_type: IPFIX_SWITCH ipfix_switch_profile {}", kSet),
                     {Row(PROFILE, kId, U), Row(PROFILE, kId, U, IPFIX_SWITCH_PROFILE, Ser<P>("ipfix_switch_profile {}"))}});
    // The object row is written even though the type is missing; the error does not take it back.
    cases.push_back({"profile SET without a type: the object row and the error",
                     Update<P, v::ProfileOpMsg>(v::PROFILE, id1, kSet),
                     {Row(PROFILE, kId, U)},
                     {"Decoder: Received PROFILE msg without profile_type!"}});
    using C = v::ContainerMsg;
    // A container with a type is logged as an old message and gives no row, even though it has a
    // port.
    cases.push_back({"container with a type: no config row",
                     Update<C, v::ContainerOpMsg>(v::CONTAINER, id1 + "container_type: 1 logical_switch_port {}", kSet),
                     {},
                     {"Decoder: Old container msg"}});
    // A container without ports is turned from SET into a delete; `name` alone keeps no row.
    cases.push_back({"container SET without ports leaves the table",
                     Update<C, v::ContainerOpMsg>(v::CONTAINER, id1 + "name: \"c\"", kSet), {Row(CONTAINER, kId, D)}});
    cases.push_back({"container SET with ports",
                     Update<C, v::ContainerOpMsg>(v::CONTAINER, id1 + "logical_switch_port { right: 5 } name: \"c\"", kSet),
                     {Row(CONTAINER, kId, U),
                      Row(CONTAINER, kId, U, CONTINER_LOGICAL_SWITCH_PORT, Ser<C>("logical_switch_port { right: 5 }"))}});
    using G = v::EntityGroupRelationMsg;
    // The new list is compared with the old one: 10 is gone, 12 is new, and 11 stands in both and
    // makes no row.
    cases.push_back({"group relation [A, B] -> [B, C]: delete A, add C",
                     Update<G, v::EntityGroupRelationOpMsg>(v::ENTITY_GROUP_RELATION,
                                                            id1 + "container { right: 11 } container { right: 12 }", kSet,
                                                            id1 + "container { right: 10 } container { right: 11 }"),
                     {Row(ENTITY_GROUP_RELATION, kId, D, CONTINER_LOGICAL_SWITCH_PORT, Uuid(10)),
                      Row(ENTITY_GROUP_RELATION, kId, U, CONTINER_LOGICAL_SWITCH_PORT, Uuid(12))}});
    // Copies are counted, not just looked up: the old list has one 10 and the new list two, which
    // leaves one to add.
    cases.push_back({"group relation [A] -> [A, A]: one add",
                     Update<G, v::EntityGroupRelationOpMsg>(v::ENTITY_GROUP_RELATION,
                                                            id1 + "container { right: 10 } container { right: 10 }", kSet,
                                                            id1 + "container { right: 10 }"),
                     {Row(ENTITY_GROUP_RELATION, kId, U, CONTINER_LOGICAL_SWITCH_PORT, Uuid(10))}});
    cases.push_back({"group relation CLEAR: every old container",
                     Update<G, v::EntityGroupRelationOpMsg>(v::ENTITY_GROUP_RELATION, id1, kClear,
                                                            id1 + "container { right: 10 } container { right: 11 }"),
                     {Row(ENTITY_GROUP_RELATION, kId, D, CONTINER_LOGICAL_SWITCH_PORT, Uuid(10)),
                      Row(ENTITY_GROUP_RELATION, kId, D, CONTINER_LOGICAL_SWITCH_PORT, Uuid(11))}});
    // Without bindings a SET comes out as a delete. The row is keyed by the VIF's text id, and the
    // value keeps the message with `vif_id` in it.
    cases.push_back({"DA VIF without bindings: a delete that still names the VIF",
                     Update<v::DaVifMsg, v::DaVifOpMsg>(v::DA_VIF, "vif_id: \"vif-1\"", kSet),
                     {Row(DA_VIF, "vif-1", D, DA_VIF_PROPERTY, Ser<v::DaVifMsg>("vif_id: \"vif-1\""))}});
    cases.push_back({"DA VIF with bindings",
                     Update<v::DaVifMsg, v::DaVifOpMsg>(v::DA_VIF, "vif_id: \"vif-1\" vif_binding {}", kSet),
                     {Row(DA_VIF, "vif-1", U, DA_VIF_PROPERTY, Ser<v::DaVifMsg>("vif_id: \"vif-1\" vif_binding {}"))}});
  }

  // ---- whole messages ----
  {
    // The two bodies differ in `id`, 77 against 7, so the case would fail if the row carried the
    // new body. Comparing with the update's own field demands the bytes as received.
    auto rule = Update<v::RuleMsg, v::RuleOpMsg>(v::RULE, "uuid { right: 1 } id: 77", kClear, "uuid { right: 1 } id: 7");
    cases.push_back({"rule CLEAR: the old body byte for byte, keyed by uuid", rule,
                     {Row(RULE, kId, D, 0, rule.old_object_body())}});
    // The uuid is known from the new body, but without the old body there is no value to hand on.
    cases.push_back({"rule CLEAR without old body: warning, no row",
                     Update<v::RuleMsg, v::RuleOpMsg>(v::RULE, "uuid { right: 1 }", kClear),
                     {},
                     {"Decoder: No old_object_body in CLEAR RuleMsg"}});
    auto section = Update<v::RuleSectionMsg, v::RuleSectionOpMsg>(v::RULE_SECTION, id1 + "priority: 40", kSet);
    cases.push_back({"rule section SET: the value as received", section,
                     {Row(RULE_SECTION, kId, U, 0, section.value())}, {", pri: 40"}});
    cases.push_back({"service path UPDATE: operation 0 and the whole message",
                     Update<v::SiServicePathMsg, v::SiServicePathOpMsg>(v::SI_SERVICE_PATH, id1, "self { op: UPDATE }"),
                     {Row(SI_SERVICE_PATH, kId, 0, 0, Ser<v::SiServicePathMsg>(id1))}});
    cases.push_back({"service chain CLEAR: delete with the whole message",
                     Update<v::SiServiceChainMsg, v::SiServiceChainOpMsg>(v::SI_SERVICE_CHAIN, id1, kClear),
                     {Row(SI_SERVICE_CHAIN, kId, D, 0, Ser<v::SiServiceChainMsg>(id1))}});
  }

  // ---- routing ----
  {
    using F = v::FibMsg;
    using FO = v::FibOpMsg;
    const std::string hops = "nh { ip { ipv4: 1 } } nh { blackhole: true }";
    // The first hop entry with SET appends both hops and the second SET adds nothing, so two hops
    // give two rows, not four. FIB rows use APPEND where the config objects above use UPDATE.
    cases.push_back({"new FIB: router, prefix, then every hop at the first SET entry",
                     Update<F, FO>(v::FIB, id1 + "router_id { right: 3 } prefix { prefix_length: 24 } " + hops,
                                   "router_id { self { op: SET } } prefix { self { op: SET } } nh { self { op: SET } } "
                                   "nh { self { op: SET } }"),
                     {Row(FIB, kId, A, L3_FIB_ROUTER_ID, Uuid(3)),
                      Row(FIB, kId, A, L3_FIB_IP_PREFIX, Ser<v::IpPrefixMsg>("prefix_length: 24")),
                      Row(FIB, kId, A, L3_FIB_NEXT_HOP, Ser<v::FibNextHopMsg>("ip { ipv4: 1 }")),
                      Row(FIB, kId, A, L3_FIB_NEXT_HOP, Ser<v::FibNextHopMsg>("blackhole: true"))}});
    // The old value comes from the old body: router 3 is removed first, then 4 is appended. The
    // case above had no old body, so nothing was removed there.
    cases.push_back({"FIB router change: the old one removed, the new one appended",
                     Update<F, FO>(v::FIB, id1 + "router_id { right: 4 }", "router_id { self { op: SET } }",
                                   id1 + "router_id { right: 3 }"),
                     {Row(FIB, kId, R, L3_FIB_ROUTER_ID, Uuid(3)), Row(FIB, kId, A, L3_FIB_ROUTER_ID, Uuid(4))}});
    // CLEAR needs the old router id for its remove row. The old body has none, so the step logs an
    // error and gives no row, but the hop step after it still appends.
    cases.push_back({"FIB router CLEAR without an old router: error, later steps still run",
                     Update<F, FO>(v::FIB, id1 + "nh { ip { ipv4: 1 } }",
                                   "router_id { self { op: CLEAR } } nh { self { op: APPEND } }", id1),
                     {Row(FIB, kId, A, L3_FIB_NEXT_HOP, Ser<v::FibNextHopMsg>("ip { ipv4: 1 }"))},
                     {"Decoder: FIB router ID, clear has no old value, monitor update msg:"}});
    // The two empty entries produce nothing but use up indexes 0 and 1. APPEND at index 2 finds no
    // third hop, and the hop section gives no rows.
    cases.push_back({"FIB APPEND past the hops: error, nothing more",
                     Update<F, FO>(v::FIB, id1 + hops,
                                   "nh { } nh { } nh { self { op: APPEND } } nh { self { op: APPEND } }"),
                     {},
                     {"Decoder: FIB next hop, msg size not match, op msg index 2"}});
    cases.push_back({"FIB UPDATE without old hops",
                     Update<F, FO>(v::FIB, id1 + hops, "nh { self { op: UPDATE } }"),
                     {},
                     {"Decoder: FIB next hop, old msg size not match, op msg index 0 old msg index 0"}});
    // A hop needs an IP, a blackhole mark or a static route type. The first has only a port id and
    // is skipped with a log line; the second loses its admin distance; the third is kept for its
    // STATIC type.
    cases.push_back({"FIB hops: unusable skipped, usable stripped, static kept",
                     Update<F, FO>(v::FIB,
                                   id1 + "nh { lrport_id { right: 2 } } nh { ip { ipv4: 1 } admin_distance: 5 } "
                                         "nh { route_type: STATIC }",
                                   "nh { self { op: SET } }"),
                     {Row(FIB, kId, A, L3_FIB_NEXT_HOP, Ser<v::FibNextHopMsg>("ip { ipv4: 1 }")),
                      Row(FIB, kId, A, L3_FIB_NEXT_HOP, Ser<v::FibNextHopMsg>(""))},
                     {"Decoder: Fib next hop msg has no IP/blackhole/static route:"}});
    // The removed entry is taken from the new message by index; no old body is given.
    cases.push_back({"ARP REMOVE at 0 removes the new message's entry 0",
                     Update<v::ArpTableConfigMsg, v::ArpTableConfigOpMsg>(v::ARP_TABLE_CONFIG, id1 + "entry { }",
                                                                          "entry { self { op: REMOVE } }"),
                     {Row(ARP_TABLE_CONFIG, kId, R, L3_ARP_ENTRY, Ser<v::ArpEntryMsg>(""))}});
    // Missing profiles cause warnings alone; the whole router message still goes out as one row.
    cases.push_back({"router SET without profiles: the row, then both warnings",
                     Update<v::LogRouterConfigMsg, v::LogRouterConfigOpMsg>(v::LOG_ROUTER_CONFIG, id1 + "gnr_id: 3", kSet),
                     {Row(LOG_ROUTER_CONFIG, kId, U, 0, Ser<v::LogRouterConfigMsg>(id1 + "gnr_id: 3"))},
                     {"Decoder: No Ndra Profile in LogRouterConfig.", "Decoder: No Dad Profile in LogRouterConfig."}});
    cases.push_back({"NDRA profile SET: keyed by its profile id, the text spelt as it is",
                     Update<v::NdraProfileConfigMsg, v::NdraProfileConfigOpMsg>(v::NDRA_PROFILE_CONFIG,
                                                                                "ndra_profile_id { right: 1 }", kSet),
                     {Row(NDRA_PROFILE_CONFIG, kId, U, 0, Ser<v::NdraProfileConfigMsg>("ndra_profile_id { right: 1 }"))},
                     {"Decoder: Received NDRA_PROFILEL_CONFIG msg Update"}});
    cases.push_back({"DAD state: property 405",
                     Update<v::LogRouterPortFibDadStateMsg, v::LogRouterPortFibDadStateOpMsg>(
                         v::LOG_ROUTER_PORT_FIB_DAD_STATE, id1, kClear),
                     {Row(LOG_ROUTER_PORT_FIB_DAD_STATE, kId, D, L3_DAD_STATUS)}});
  }

  // ---- one row per update ----
  cases.push_back({"barrier CLEAR: still an update carrying the message",
                   Update<v::BarrierMsg, v::BarrierOpMsg>(v::BARRIER, id1, kClear),
                   {Row(BARRIER, kId, U, 0, Ser<v::BarrierMsg>(id1))}});
  // As with the barrier above, CLEAR does not become a delete: the receiver gets an update with
  // the message.
  cases.push_back({"corvane global CLEAR: empty id, an update carrying the message",
                   Update<v::CorvaneChannelGlobalConfigMsg, v::CorvaneChannelGlobalConfigOpMsg>(
                       v::CORVANE_CHANNEL_GLOBAL_CONFIG, "vlan_tag: 4", kClear),
                   {Row(CORVANE_CHANNEL_GLOBAL_CONFIG, "", U, 0, Ser<v::CorvaneChannelGlobalConfigMsg>("vlan_tag: 4"))}});
  cases.push_back({"corvane VIF without an address: empty value",
                   Update<v::CorvaneChannelVifConfigMsg, v::CorvaneChannelVifConfigOpMsg>(
                       v::CORVANE_CHANNEL_VIF_CONFIG, "vif_id: \"v1\"", kSet),
                   {Row(CORVANE_CHANNEL_VIF_CONFIG, "v1", U)}});
  // UPDATE drops the message and leaves an empty value, while SET in the next case passes the
  // message on whole.
  cases.push_back({"session UPDATE: an update with an empty value",
                   Update<v::VurSessionMsg, v::VurSessionOpMsg>(v::VUR_SESSION, "vur_id { right: 1 }", "self { op: UPDATE }"),
                   {Row(VUR_SESSION, kId, U)}});
  cases.push_back({"session SET",
                   Update<v::VurSessionMsg, v::VurSessionOpMsg>(v::VUR_SESSION, "vur_id { right: 1 } master: true", kSet),
                   {Row(VUR_SESSION, kId, U, 0, Ser<v::VurSessionMsg>("vur_id { right: 1 } master: true"))}});
  cases.push_back({"global config SET",
                   Update<v::GlobalConfigMsg, v::GlobalConfigOpMsg>(v::GLOBAL_CONFIG, id1 + "l2_global_config {}", kSet),
                   {Row(GLOBAL_CONFIG, kId, U, 0, Ser<v::GlobalConfigMsg>(id1 + "l2_global_config {}"))},
                   {"Decoder: Received GLOBAL_CONFIG msg Update"}});
  return cases;
}

TEST(DecoderTest, StoreObjectsBecomeRows) {
  // The level is a global, so it is saved here and put back after the last case for the tests that
  // follow.
  const int saved = cfgAgentLogLevel;
  cfgAgentLogLevel = LEVEL_DEBUG;  // the debug lines are built too
  for (Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto* steps = Decoder::StepsFor(c.update.object_type());
    ASSERT_NE(steps, nullptr);
    ozn::testing::LogCapture capture;
    UpdateList rows;
    // Runs just the first step: CONTAINER and ENTITY_GROUP_RELATION have a second one, for DFW and
    // LB, whose rows are not checked here.
    steps->front().decode(c.update, rows);
    // The capture is stopped before the checks, so the failure texts they print do not end up in
    // the output being searched.
    std::string out = capture.Stop();
    EXPECT_EQ(rows, c.want);
    for (const std::string& line : c.logs) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  cfgAgentLogLevel = saved;
}

TEST(DecoderTest, EveryMonitoredTypeHasItsStepsAndComponents) {
  // The outer list has one entry per decoding step and the inner one names the components listed
  // for that step; the order of both is compared.
  struct Want {
    uint32_t type;
    std::vector<std::vector<ComponentType>> steps;
  };
  const std::vector<Want> table = {
      {TRANSPORT_NODE_CONFIG, {{CONFIGCACHE, CONFIGAPP}}},
      {GLOBAL_CONFIG, {{L3CACHE, L2APP, DFW, IDS, CONFIGAPP}}},
      {CONTAINER, {{CONFIGCACHE}, {DFW, LB}}},
      {ENTITY_GROUP_RELATION, {{CONFIGCACHE}, {DFW, LB}}},
      {VUR_SESSION, {{CONFIGAPP, L2APP}}},
      {BARRIER, {{DFW, L3CACHE, IDS}}},
      {DRAMM_CLUSTER_HOST_CONFIG, {{IDS, DFW}}},
      {CONFIG_SPAN, {{DFW, CONFIGAPP}}},
  };
  for (const Want& w : table) {
    SCOPED_TRACE(ObjTypeToString(w.type));
    const auto* steps = Decoder::StepsFor(w.type);
    ASSERT_NE(steps, nullptr);
    ASSERT_EQ(steps->size(), w.steps.size());
    for (size_t i = 0; i < w.steps.size(); ++i) EXPECT_EQ((*steps)[i].components, w.steps[i]);
  }
  // VIF_STATE is runtime state, which the config table takes through UpdateRuntimeState, so the
  // store decoder has no steps for it.
  EXPECT_EQ(Decoder::StepsFor(VIF_STATE), nullptr);
  int types = 0;
  // Each non-null result adds 1. A type number of 400 or more would not be counted, and supporting
  // another type below that means raising the 41.
  for (uint32_t t = 0; t < 400; ++t) types += Decoder::StepsFor(t) != nullptr;
  EXPECT_EQ(types, 41);
}

TEST(MessageFormatTest, RendersAddressesAndNestedFields) {
  EXPECT_EQ(PBOpTypeToString(12), "UPDATE");
  EXPECT_EQ(PBOpTypeToString(13), "UNKNOWN (Put more into PBOpTypeToString)");
  EXPECT_EQ(FormatProtoMessage(v::FibNextHopMsg(), 2, 0), "");
  // The second argument is the number of spaces per level and the third the starting level.
  // 167838211 is 0x0a010203, printed as 10.1.2.3.
  EXPECT_EQ(FormatProtoMessage(Msg<v::FibNextHopMsg>("ip { ipv4: 167838211 } admin_distance: 1"), 2, 0),
            "ip {\n  ipv4: 10.1.2.3\n}\nadmin_distance: 1\n");
  // Starting at level 1 shifts even the outer lines by two spaces, and a present but empty
  // submessage still prints its braces.
  EXPECT_EQ(FormatProtoMessage(Msg<v::FibNextHopMsg>("lrport_id {}"), 2, 1), "  lrport_id {\n  }\n");
  // The 48-bit number is printed as six bytes from the highest down. The line after this one
  // checks that the MacAddressMsg of the other package gets the same treatment.
  EXPECT_EQ(FormatProtoMessage(Msg<v::MacAddressMsg>("mac: 0xa1b2c3d4e5f6"), 2, 0), "mac: a1:b2:c3:d4:e5:f6\n");
  EXPECT_EQ(FormatProtoMessage(Msg<talvor::ozn::MacAddressMsg>("mac: 0xa1b2c3d4e5f6"), 2, 0), "mac: a1:b2:c3:d4:e5:f6\n");
  EXPECT_EQ(FormatProtoMessage(Msg<v::IpPrefixMsg>("prefix_length: 24"), 2, 0), "prefix_length: 24\n");
  v::IpAddressMsg v6;
  v6.set_ipv6(std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16));
  EXPECT_EQ(FormatProtoMessage(v6, 2, 0), "ipv6: 2001:db8::1\n");
  v6.set_ipv6("\x01\x02");  // not an address: its bytes
  EXPECT_EQ(FormatProtoMessage(v6, 2, 0), "ipv6: 01 02 \n");
  // Fields print in the message's own order, not that of the text, so server_port comes first.
  // Strings have no quotes, the enum prints its name and true prints as 1.
  EXPECT_EQ(FormatProtoMessage(Msg<v::VurSessionMsg>("fqdn: \"c\" state: CONNECTED master: true server_port: 7"), 3, 0),
            "server_port: 7\nfqdn: c\nstate: CONNECTED\nmaster: 1\n");
  // Level 2 times 4294967295 spaces is 8589934590, which does not fit in 32 bits.
  EXPECT_EQ(FormatProtoMessage(Msg<v::BarrierMsg>("id { right: 1 }"), 0xffffffffu, 2), "id {\nright: 1\n}\n")
      << "an indent that overflows writes none";
}

}  // namespace
}  // namespace CfgAgent
