// Cross-language round trip: one store object per schema file is written by
// the C++ classes and read by python3-protobuf from modules that protoc
// generates into a temporary directory, and the other way round. Both sides
// build the object independently from the same text form, so the test checks
// that the two agree on every byte.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "schemas/velkdb_tests/test_util.h"

namespace velkdb_test {
namespace {

namespace pb = google::protobuf;
using ::ozn::testing::OutputOrFail;
using ::ozn::testing::ProcessOptions;
using ::ozn::testing::ReadFile;

// One row of the table. Each side parses the text for itself, so neither sees an object the other
// has built, and a bug in one parser cannot hide by being copied over.
struct CrossCase {
  // Completes the path velkdb_schema_<area>.proto handed to protoc. The C++ lookup goes by message
  // name alone, so an area that does not declare the message is noticed only when python looks the
  // type up.
  const char* area;
  // Name without its package; the test puts "talvor.ozn.velkdb." in front of it.
  const char* message;
  // Protobuf text format in a raw string literal, so escapes such as \000 or \n reach the two text
  // parsers untouched and are decoded there, not by the C++ compiler.
  const char* text;
};

// The table is built once and its order is fixed. The index of a row ties together its message in
// the test's vector and its files on disk, so both loops of the test must walk it the same way.
const std::vector<CrossCase>& CrossCases() {
  // Many values sit at edges: priority 9223372036854775808 is 2^63 and needs the unsigned range,
  // observation_domain_id 4294967296 is 2^32 and does not fit 32 bits, transport_vlan is negative.
  // Fields set to false, 0 or "" check that presence survives, and the group row repeats one
  // container to check that duplicates are kept.
  static const std::vector<CrossCase> cases = {
      {"realization", "RuntimeStatusMsg",
       R"(component_id: COMPONENT_ID_DFW_CFGAGENT
          realization_error { error_id: DFW_QEV_INTERNAL meta_info: "rule 7: ioctl failed"
            affected_entity { left: 1 right: 2 } affected_entity { left: 3 right: 4 } }
          realization_error { meta_info: "no kind" })"},
      {"session", "VurSessionMsg",
       R"(vur_id { left: 81985529216486895 right: 18364758544493064720 }
          ip { ipv4: 167772161 } server_port: 1235 fqdn: "ctl-1.example.test"
          state: CONNECTED master: true)"},
      {"upm", "ProfileMsg",
       R"(id { left: 5 right: 6 } profile_type: IPFIX_SWITCH priority: 10
          applied_to { vif: "vif-a" logical_switch_port { left: 7 right: 8 } }
          ipfix_switch_profile { OBSOLETE_probability: 4 probability: 0.0125
            observation_domain_id: 4294967296 sample_location: VNIC sample_location: UPLINK
            collector_profile { left: 9 right: 10 } }
          pace_host_config { enable_collection: true bootstrap_server: "10.0.0.1:9092"
            topic { topic_type: KAFKA_TOPIC_FLOW topic_name: "flows" }
            appid_port_map { app_id_type: 42 port_map { type: PROTOCOL_TCP port: 80 port: 8080 } }
            enable_l7_always_on: false }
          system_health_plugin_profile { id: "p1" plugin { script: "\000\001\377" } })"},
      {"upgrade", "UpgradeResponseMsg",
       R"(response_key: "r-1"
          upgrade_state { header { state: CMD_IN_PROGRESS info: "busy" } upgrade_state: IN_PROGRESS }
          upgrade_task_history { header { state: CMD_SUCCESS }
            task_info { step_name: "s1" task_id: "t1" return_code: 0 task_state: TASK_SUCCESS }
            task_info { step_name: "s2" task_state: TASK_FAILURE ua_stderr: "oops" } })"},
      {"monitoring", "SnmpReceiverConfigMsg",
       R"(id { left: 1 right: 1 } type: "v3"
          snmpV2ReceiverConfigMsg { server: "trap.example.test" port: 162 community: "c" }
          snmpV3ReceiverConfigMsg { server: "10.1.1.1" port: 10162 user: "u" security_level: "AUTH_PRIV" })"},
      {"kesu", "KesuNodeConfigMsg",
       R"(node_id { left: 11 right: 12 } vtep_ip { ipv4: 3232235777 prefix_length: 24 }
          lr_ip { lr_id { left: 13 right: 14 } ha_active: true type: DEFAULT_CGW
            dns_source_ip { ipv6: "\040\001\015\270\000\000\000\000\000\000\000\000\000\000\000\001" }
            subnet { ipv4: 167772160 prefix_length: 8 } }
          t0_ha_active: false force_sync: 3)"},
      {"l2", "LogSwitchPortConfigMsg",
       R"(id { left: 21 right: 22 } log_switch_id { left: 23 right: 24 }
          attachment { vif_attachment { vif_id: "child-1" type: CHILD host_vif_id: "parent-1" vlan_tag: 4096 app_id: "app" }
            ls_forwarder_attachment { sr_cluster_id { left: 25 right: 26 }
              l2_forwarder_context { failover_mode: NON_PREEMPTIVE ha_mode: ACTIVE_STANDBY node_uuid { left: 1 right: 0 } } } }
          switch_security { bpdu_filter: true config_rate_limit { rx_broadcast: 100 }
            config_spoof_guard { port_enable: true port_white_list { vlan: 0 mac_address { mac: 2199023913996 } } } }
          qos { cos: 7 shaper_config { type: INGRESS_RATE average: 10 peak: 10 } dscp { trust_mode: UNTRUSTED dscp_value: 63 } }
          mirror_target { type: ERSPAN_TWO direction: INGRESS_EGRESS destination { ipv4: 1 } snap_length: 0 erspan_id: 70000 }
          admin_state_up: false
          mac_management { mac_learning { enabled: true mac_limit { limit: 4096 policy: DROP } } }
          address_binding { mac_address { mac: 2199023913996 } ip_address { ipv4: 167772170 } }
          extra_config { key: "com.talvor.port.extraConfig.vm.tagset" value: "t" })"},
      {"host", "HostConfigMsg",
       R"(id { left: 31 right: 32 } config_version: "7" type: HYPERVISOR phase: PHASE2_COMBINED
          host_switch { switch_id: "hs-1" mode: QUILLAN mtu: 9000 transport_vlan: -1 overlay: true
            cpu_config { numa_node_index: 0 num_cores: 2 }
            vtep { device: "vmk10" operation: REALIZED ip { ipv4: 167772171 } }
            subnet_mask { ipv4: 4294967040 prefix_length: 24 }
            host_switch_profiles { lldp_profile { send_enabled: false }
              uplink_profile { teaming_policy: FAILOVER active { type: LAG name: "lag1" }
                lag { name: "lag1" mode: ACTIVE load_balance_algo: SRCDESTMACIPPORT timout_type: FAST } } }
            vlan_transportzone_id { left: 33 right: 34 } }
          qev_if_migration { to_lswitch { if_id: "vmk0" uplink_teaming_name: "t" port_init_state: "UNBLOCKED_VLAN"
            vlan_range { start: 1 end: 10 } host_switch_id { left: 35 right: 36 } } }
          amqp_header { headers: "\005\000\000\000\000" }
          timestamp: "Mon Dec 21 17:00:00 2026\n")"},
      {"firewall", "RuleMsg",
       R"(uuid { left: 41 right: 42 } id: 1001 priority: 9223372036854775808
          section_id { left: 43 right: 44 } type: RT_LAYER3 action: RA_LB direction: RD_BOTH
          ether_type: ET_IPV4 is_stateful: false lbrule: true component_name: CN_DFW
          protocol { ip_protocol: 6 dst_ports { inverse: true range { start: 80 end: 90 } range { start: 443 } } alg: ALGS_FTP }
          from_address { negate: true fqdn { fqdn: "example.test" } mac_address { mac: 1 } }
          nat { lbSpec { lbtype: NAT_LB_L4 lbopts: "rr" session_idle_tmo: 65535 } firewall_match: MATCH_TRANSLATED }
          is_default: true api_managed_resource { display_name: "r" }
          ids_profile_id { left: 45 right: 46 })"},
      {"serviceinsertion", "SiServicePathMsg",
       R"(id { left: 51 right: 52 } service_path_id: 16777215 service_chain_id: 1023
          forward_path { unidir_service_path_id: 5 is_active: true
            hop { end_point { vif: "svm-1" mac { mac: 3 } } action: COPY can_decrement_si: true }
            hop { end_point { vif: "svm-2" } } }
          reverse_path { in_maintenance_mode: true })"},
      {"contextprofile", "GiSolutionInfoMsg",
       R"(id { left: 61 right: 62 } transport_node_id { left: 63 right: 64 }
          svm { solution_id: "sol" service_instance_id: ""
            connection_info { communication_type: IP_COMMUNICATION ip_address { ipv4: 167772172 } port: 48655 } })"},
      {"group", "EntityGroupRelationMsg",
       R"(id { left: 71 right: 72 } entity_type: TRANSPORT_NODE
          container { left: 1 right: 2 } container { left: 1 right: 2 } container { left: 3 right: 4 })"},
      {"ids_signatures", "IdsSignaturesMsg",
       R"(id { left: 81 right: 82 } signature_file: "\037\213\010\000\000\377"
          classification_config_file: "config classification: a,b,1\n" version: "2026.1"
          signature_file_checksum: "abc" classification_config_file_checksum: "")"},
  };
  return cases;
}

// Reads each case's text and C++ bytes, checks they decode to the same
// message, writes the bytes of its own message for the C++ side.
constexpr const char* kPeer = R"PY(
import importlib, os, sys
from google.protobuf import symbol_database, text_format

gen, work = sys.argv[1], sys.argv[2]
sys.path.insert(0, gen)
for root, _, files in os.walk(gen):
    for f in files:
        if f.endswith("_pb2.py"):
            rel = os.path.relpath(os.path.join(root, f), gen)[:-3]
            importlib.import_module(rel.replace(os.sep, "."))
db = symbol_database.Default()
failed = 0
for name in sorted(os.listdir(work)):
    if not name.endswith(".type"):
        continue
    case = os.path.join(work, name[:-5])
    full = open(case + ".type").read()
    cls = db.GetSymbol(full)
    want = text_format.Parse(open(case + ".txt").read(), cls())
    data = open(case + ".cc.bin", "rb").read()
    got = cls.FromString(data)
    if got != want:
        failed += 1
        print("%s: C++ bytes decode to\n%s\nexpected\n%s" % (full, got, want))
    if got.SerializeToString() != data:
        failed += 1
        print("%s: re-encoding the C++ bytes changes them" % full)
    open(case + ".py.bin", "wb").write(want.SerializeToString())
impl = os.environ.get("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION", "default")
print("python implementation %s: %d mismatches" % (impl, failed))
sys.exit(1 if failed else 0)
)PY";

// Runs in three stages: write all C++ inputs, generate the python modules, then run the peer once
// per python implementation and read its answers back. The peer lists the work directory when it
// starts, so every case must be on disk by then.
TEST(PlatformL2SecurityPython, RoundTripOneObjectPerFile) {
  TempDir dir;
  // Kept apart from the work directory because the peer puts this one on sys.path and imports each
  // *_pb2.py below it, taking the module name from the relative path.
  const std::string gen = dir.file("gen");
  const std::string work = dir.file("work");
  // The "-I." and the .proto paths are relative to the working directory set further down, while
  // the output directory must not be: a relative one would end up under the schema root.
  std::vector<std::string> protoc = {OZN_PROTOC, "-I.", "--python_out=" + gen};
  // protoc writes modules just for the files named on its command line, not for those they import,
  // so the shared files are listed as well.
  for (const char* f : {"velkdb_common", "velkdb_schema_common"}) {
    protoc.push_back(std::string("talvor/ozn/velkdb/") + f + ".proto");
  }
  // Element i belongs to row i. The messages stay alive past the peer runs, as they are what its
  // output is compared with.
  std::vector<std::unique_ptr<pb::Message>> ours;
  for (size_t i = 0; i < CrossCases().size(); ++i) {
    const CrossCase& c = CrossCases()[i];
    protoc.push_back(std::string("talvor/ozn/velkdb/velkdb_schema_") + c.area + ".proto");
    const std::string full = std::string("talvor.ozn.velkdb.") + c.message;
    // The generated pool knows only types linked into this binary. A misspelt or unlinked name
    // gives null, and the assertion stops before GetPrototype could be handed it.
    const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(full);
    ASSERT_NE(d, nullptr) << full;
    // The prototype belongs to the factory and is immutable; New() makes the mutable copy of the
    // type that this vector owns.
    ours.emplace_back(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
    // Text parsing rejects unknown field and enum names, so a row that no longer fits its schema
    // fails here, before any process is started.
    ASSERT_TRUE(pb::TextFormat::ParseFromString(c.text, ours.back().get())) << c.message;
    // Starting at 100 keeps the number three digits wide, so the peer's name-sorted order is the
    // table order: row 0 is case100 and row 12 is case112.
    const std::string base = "case" + std::to_string(100 + i);
    // The peer finds a case by its .type file, cuts off those five characters and opens .txt and
    // .cc.bin beside it. A new suffix has to be changed in the script too.
    dir.Write("work/" + base + ".type", full);
    dir.Write("work/" + base + ".txt", c.text);
    dir.Write("work/" + base + ".cc.bin", ours.back()->SerializeAsString());
  }
  // protoc does not create its output directory, so a placeholder file brings it into being first.
  // The peer skips it, since the name does not end in _pb2.py.
  dir.Write("gen/.keep", "");
  const std::string peer = dir.Write("peer.py", kPeer);

  // Applies to protoc alone; the peer gets its directories as arguments and runs with separate
  // options.
  ProcessOptions in_root;
  in_root.cwd = OZN_PROTO_ROOT;
  OutputOrFail(protoc, in_root);
  // Without the generated modules every python case would fail for the same reason, so the test
  // ends here.
  if (::testing::Test::HasFailure()) return;
  // The pure-python decoder shares no code with the C++ runtime; the default
  // one is what python users of the store get.
  for (const char* impl : {"python", ""}) {
    ProcessOptions options;
    // For the empty entry the variable is not set at all, which leaves the choice of
    // implementation to the python runtime.
    if (*impl) options.env = {{"PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION", impl}};
    // The peer exits with 1 if it counted a mismatch. Each run overwrites the .py.bin files, so
    // they must be checked before the next pass starts.
    OutputOrFail({OZN_PYTHON3, peer, gen, work}, options);
    // HasFailure covers the whole test so far: a mismatch found below in the first pass also ends
    // the second one at this point, once its peer has run.
    if (::testing::Test::HasFailure()) return;
    for (size_t i = 0; i < CrossCases().size(); ++i) {
      SCOPED_TRACE(CrossCases()[i].message);
      const std::string bytes =
          ReadFile(work + "/case" + std::to_string(100 + i) + ".py.bin");
      // New() on the C++ message gives an empty one of the same type without another descriptor
      // lookup.
      std::unique_ptr<pb::Message> theirs(ours[i]->New());
      ASSERT_TRUE(theirs->ParseFromString(bytes));
      // Equals tells a field set to its default from one left unset, so an explicit "force false"
      // that python dropped would show up here.
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*ours[i], *theirs))
          << theirs->ShortDebugString();
      // Equal messages can still differ in encoding, for instance packed against unpacked repeated
      // fields, so the bytes are compared as well. Hex keeps a failure readable.
      EXPECT_EQ(Hex(bytes), Hex(ours[i]->SerializeAsString()));
    }
  }
}

}  // namespace
}  // namespace velkdb_test
