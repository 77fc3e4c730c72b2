// IPFIX on the two-host road: hxkhost also runs the IPFIX module; the
// controller writes a collector profile and a switch profile applied to
// vm1's port into hostA's store; realizerd's config app turns them into the
// port's property and the collector's port into the host firewall's ruleset
// (the host's admin tool stand-in records the firewall commands). iperf3
// from vm1 to hostB's VM is then exported to nfcapd beside hostA's host:
// nfdump reads the flow back and tshark decodes the templates from the
// loopback. Root only, else skipped.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "common/testing/files.h"
#include "common/testing/ports.h"
#include "tests/l2_road/l2_road.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace l2road {
namespace {

constexpr uint32_t kDomain = 42, kIperfPort = 5201;

v::ProfileMsg Collectors(uint32_t udpPort) {
  v::ProfileMsg p;
  *p.mutable_id() = Id(5000);
  p.set_profile_type(v::IPFIX_COLLECTOR);
  auto* c = p.mutable_ipfix_collector_profile()->add_collector();
  c->mutable_ip_address()->set_ipv4(0x7F000001);
  c->set_port(udpPort);
  return p;
}

// Every packet of vm1's port sampled; a flow is exported 2 s after its last.
v::ProfileMsg SwitchProfile(const v::UuidMsg& port) {
  v::ProfileMsg p;
  *p.mutable_id() = Id(5001);
  p.set_profile_type(v::IPFIX_SWITCH);
  p.set_priority(1);
  *p.mutable_applied_to()->add_logical_switch_port() = port;
  auto* s = p.mutable_ipfix_switch_profile();
  s->set_active_flow_timeout(60);
  s->set_idle_timeout(2);
  s->set_probability(100.0);
  s->set_observation_domain_id(kDomain);
  s->add_sample_location(v::IpfixSwitchProfileMsg::VNIC);
  *s->mutable_collector_profile() = Id(5000);
  return p;
}

class IpfixLabTest : public L2RoadTest {
 protected:
  IpfixLabTest() : L2RoadTest(false, true, "slfx") {
    road_.AddModule("oznt-ipfix");
    road_.ConfigAppSettings("<ipfix><rulesetFile>{dir}/ipfixRuleset.xml</rulesetFile></ipfix>");
    // The host's admin tool where the agent runs it, under the host's root.
    road_.Prepare([](RoadHost& h, std::string*) {
      std::filesystem::create_directories(h.dir + "/hxk/bin");
      std::filesystem::create_directories(h.dir + "/hxk/etc");
      std::filesystem::create_symlink(HOSTTOOL_PATH, h.dir + "/hxk/bin/hostadmin");
      return true;
    });
  }
  void SetUp() override {
    for (const char* tool : {"nfcapd", "nfdump", "tshark", "dumpcap", "iperf3"})
      if (!ozn::testing::Have(tool)) GTEST_SKIP() << tool << " not found";
    L2RoadTest::SetUp();
  }
};

TEST_F(IpfixLabTest, AProfileInTheStoreExportsVm1sFlowToNfcapd) {
  RoadUp();
  if (HasFatalFailure()) return;
  RoadHost& a = hosts_[0];
  RoadHost& b = hosts_[1];
  ProcessOptions merged;
  merged.merge_stderr = true;
  const uint16_t port = ozn::testing::FreeUdpPort();
  const std::string nf = a.dir + "/nf", pcap = a.dir + "/export.pcap";
  std::filesystem::create_directories(nf);
  Subprocess nfcapd(a.ns->Exec({"nfcapd", "-b", "127.0.0.1", "-p", std::to_string(port), "-w", nf, "-t", "3600"}),
                    merged);
  ASSERT_TRUE(nfcapd.started()) << nfcapd.error();
  Subprocess capture(
      a.ns->Exec({"dumpcap", "-i", "lo", "-f", "udp port " + std::to_string(port), "-w", pcap}), merged);
  // dumpcap names its file once the interface is open; "Capturing on" comes
  // a moment before, when a loaded machine can still miss the first packets.
  ASSERT_TRUE(capture.WaitForOutput("File: ", 30s)) << capture.out();

  const v::ProfileMsg collectors = Collectors(port), profile = SwitchProfile(a.PortId());
  ASSERT_TRUE(Write(a, {&collectors, &profile}));
  // The collector's port opened in the host firewall: the ruleset's rule
  // "0000" and the enable command as the admin tool recorded it.
  const std::string ruleset = a.dir + "/ipfixRuleset.xml";
  const std::string rule = "<rule id=\"0000\">\n\t\t\t<direction>outbound</direction>\n\t\t\t<protocol>udp</protocol>\n"
                           "\t\t\t<porttype>dst</porttype>\n\t\t\t<port>" + std::to_string(port) + "</port>\n";
  EXPECT_TRUE(Eventually([&] { return ozn::testing::ReadFileIfAny(ruleset).find(rule) != std::string::npos; }, 60s))
      << ozn::testing::ReadFileIfAny(ruleset) << Tail(a.AgentLog());
  EXPECT_TRUE(Eventually([&] {
    return ozn::testing::ReadFileIfAny(a.root + "/etc/firewall.log")
               .find("network firewall ruleset set -e 1 -r ipfix -> 0") != std::string::npos;
  }, 60s)) << ozn::testing::ReadFileIfAny(a.root + "/etc/firewall.log");

  // A flow the module sees at vm1's port, exported once it has been idle.
  Iperf(b, a, "vm1 to hostB's VM");
  const std::vector<std::string> decode = {"tshark", "-r", pcap, "-d", "udp.port==" + std::to_string(port) + ",cflow",
                                           "-T", "fields", "-e", "cflow.version", "-e", "cflow.od_id", "-e",
                                           "cflow.template_id", "-e", "cflow.dstport", "-E", "separator=;"};
  std::string fields;
  EXPECT_TRUE(Eventually([&] {
    fields = RunProcess(decode).out;
    return fields.find(";" + std::to_string(kIperfPort)) != std::string::npos;
  }, 60s, 500ms)) << "no record of the iperf3 flow reached the collector:\n" << fields << Tail(a.Log());

  // tshark's own decoder: IPFIX (version 10) of our domain, with templates
  // (the record's port above was read through them).
  std::set<std::string> templates;
  std::istringstream lines(fields);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    EXPECT_EQ(line.substr(0, 3), "10;") << line;
    std::istringstream f(line);
    std::string version, domain, ids;
    std::getline(f, version, ';');
    std::getline(f, domain, ';');
    std::getline(f, ids, ';');
    EXPECT_EQ(domain.substr(0, domain.find(',')), std::to_string(kDomain)) << line;
    std::istringstream each(ids);
    for (std::string id; std::getline(each, id, ',');) templates.insert(id);
  }
  EXPECT_TRUE(templates.count("256")) << fields;

  // nfcapd writes its file when it stops; nfdump reads the flow back.
  nfcapd.Kill(SIGTERM);
  ASSERT_TRUE(nfcapd.Wait(60s)) << nfcapd.out();
  const ozn::testing::ProcessResult flows =
      RunProcess({"nfdump", "-R", nf, "-q", "-o", "fmt:%sa %da %dp %pr"});
  ASSERT_TRUE(flows.ok()) << flows.Describe();
  const std::string want = a.VmIp() + " " + b.VmIp() + " " + std::to_string(kIperfPort) + " TCP";
  std::istringstream in(flows.out);
  bool found = false;
  for (std::string sa, da, dp, pr; in >> sa >> da >> dp >> pr;)
    found = found || sa + " " + da + " " + dp + " " + pr == want;
  EXPECT_TRUE(found) << want << " not in:\n" << flows.out;
  capture.Kill(SIGTERM);
  EXPECT_TRUE(capture.Wait(30s));

  // The profiles deleted: the ruleset is switched off, after it was
  // switched on (its file stays as it was).
  ASSERT_TRUE(Write(a, {&profile, &collectors}, true));
  const std::string enabled = "ruleset set -e 1 -r ipfix -> 0", disabled = "ruleset set -e 0 -r ipfix -> 0";
  std::string log;
  EXPECT_TRUE(Eventually([&] {
    log = ozn::testing::ReadFileIfAny(a.root + "/etc/firewall.log");
    return log.find(disabled) != std::string::npos;
  }, 60s)) << log << Tail(a.AgentLog());
  EXPECT_LT(log.find(enabled), log.find(disabled)) << log;
}

}  // namespace
}  // namespace l2road
