// Real collectors read what the module sends: nfcapd stores the flows and
// nfdump lists them; tshark decodes templates and data from a capture of
// the same datagrams.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/udp.h"
#include "common/testing/wait.h"
#include "fw_ipfix/ipfix_module.h"
#include "ipfix_test_support.h"

namespace ozn::exporter::fw {
namespace {

using namespace std::chrono_literals;
using ozn::testing::CountOf;
using testing::Capture;
using testing::Flow;

TEST(IpfixPeers, NfdumpAndTsharkReadTheExport) {
  for (const char* tool : {"nfcapd", "nfdump", "tshark"})
    if (!ozn::testing::Have(tool)) GTEST_SKIP() << tool << " is not installed";
  ozn::testing::TempDir tmp("ipfix-peers");
  testing::HostRoot host(tmp.file("host"));
  const uint16_t nfPort = ozn::testing::FreeUdpPort();
  testing::Nfcapd nfcapd(tmp.file("nf"), nfPort);
  ASSERT_EQ(nfcapd.Ready(), "");
  ozn::testing::UdpReceiver tap;

  auto config = std::make_shared<CLumoIpfixCollectorConfig>(host.Firewall());
  ASSERT_EQ(config->Apply(testing::CollectorConfig(
                1, 2, {"127.0.0.1:" + std::to_string(nfPort), "127.0.0.1:" + std::to_string(tap.port())})),
            0);
  testing::FakeProfile profile(config);
  CLumoIpfixModule module(profile);
  // 60 IPv4 TCP flows and 20 IPv6 UDP flows, new: one event export.
  std::vector<KernelFlowRecord> flows;
  for (uint64_t i = 0; i < 60; ++i) {
    Flow f;
    f.id = 1000 + i;
    f.src = "10.1.0." + std::to_string(1 + i);
    f.dst = "10.2.0.1";
    f.sport = uint16_t(20000 + i);
    f.packets[0] = 10 + i;
    f.bytes[0] = 1000 + i;
    flows.push_back(testing::MakeFlow(f));
  }
  for (uint64_t i = 0; i < 20; ++i) {
    Flow f;
    f.id = 2000 + i;
    f.family = kFlowFamilyV6;
    f.protocol = 17;
    f.src = "2001:db8::" + std::to_string(1 + i);
    f.dst = "2001:db8::ff";
    f.dport = 53;
    f.packets[0] = 5;
    f.bytes[0] = 500;
    flows.push_back(testing::MakeFlow(f));
  }
  auto bytes = testing::Records(flows);
  module.AddRecords(bytes.data(), uint32_t(flows.size()), "00112233-4455-6677-8899-aabbccddeeff", 60);

  Capture capture(tmp.file("export.pcap"), nfPort);
  std::atomic<bool> done{false};
  size_t datagrams = 0, largest = 0;
  std::thread reader([&] {
    for (;;) {
      std::string d = tap.Receive(done ? 200 : 50);
      if (d.empty() && done) return;
      if (d.empty()) continue;
      ++datagrams;
      largest = std::max(largest, d.size());
      capture.Add(d);
    }
  });
  for (int cycle = 0; cycle < 6; ++cycle) module.ExportProfile(9);
  done = true;
  reader.join();
  EXPECT_LE(largest, 1452u);
  EXPECT_GE(datagrams, 2u);

  const std::string listed = nfcapd.Stop("%sa %da %sp %dp %pr %pkt %byt");
  size_t tcp = 0, tcpReplies = 0, udp = 0;
  std::istringstream in(listed);
  for (std::string sa, da, sp, dp, pr, pkt, byt; in >> sa >> da >> sp >> dp >> pr >> pkt >> byt;) {
    if (da == "10.2.0.1" && dp == "80" && pr == "TCP" && sa.rfind("10.1.0.", 0) == 0) {
      // A record per direction: the flow's packets, then the answer's 1.
      const int i = std::stoi(sa.substr(7)) - 1;
      EXPECT_EQ(sp, std::to_string(20000 + i)) << sa;
      if (pkt == std::to_string(10 + i) && byt == std::to_string(1000 + i)) ++tcp;
      if (pkt == "1" && byt == "100") ++tcpReplies;
    }
    if (da == "2001:db8::ff" && dp == "53" && pr == "UDP" && pkt == "5" && byt == "500") ++udp;
  }
  EXPECT_EQ(tcp, 60u) << listed;
  EXPECT_EQ(tcpReplies, 60u);
  EXPECT_EQ(udp, 20u) << listed;

  const std::string decoded = ozn::testing::OutputOrFail(
      {"tshark", "-r", tmp.file("export.pcap"), "-d", "udp.port==" + std::to_string(nfPort) + ",cflow", "-V"});
  EXPECT_EQ(CountOf(decoded, "Version: 10"), datagrams) << decoded.substr(0, 4000);
  EXPECT_EQ(CountOf(decoded, "Observation Domain Id: 9"), datagrams);
  EXPECT_GE(CountOf(decoded, "Template Id: 288"), 1u);
  EXPECT_GE(CountOf(decoded, "Template Id: 289"), 1u);
  EXPECT_EQ(CountOf(decoded, "SrcAddr: 10.1.0.7\n"), 2u);
  EXPECT_EQ(CountOf(decoded, "SrcAddr: 2001:db8::7\n"), 2u);
  EXPECT_GE(CountOf(decoded, "32473"), 9u);
  EXPECT_EQ(CountOf(decoded, "Malformed"), 0u);
  EXPECT_EQ(CountOf(decoded, "[Expert Info (Warning"), 0u) << decoded.substr(0, 6000);
}

}  // namespace
}  // namespace ozn::exporter::fw
