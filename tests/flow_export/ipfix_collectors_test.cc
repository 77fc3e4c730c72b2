// hxkhost with the IPFIX module, its ports on veths into a VM namespace,
// exporting from its default netstack to collectors beside it: nfcapd
// (nfdump reads what it stored), a decoder of our own written from the
// IPFIX standard, and tshark on the loopback. Root only: namespaces, packet
// sockets and the raw export socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/hex.h"
#include "common/testing/netns.h"
#include "common/testing/ports.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "ozn_ipfix.h"
#include "platform/hxktest/admin_client.h"

namespace {

using namespace std::chrono_literals;
using ozn::testing::Have;
using ozn::testing::RunProcess;
using ozn::testing::ProcessOptions;
using ozn::testing::Subprocess;

// Some of these tools print status lines on stderr, so it is folded into stdout for WaitForOutput
// and the failure messages, which look at out().
ProcessOptions Merged() {
  ProcessOptions o;
  o.merge_stderr = true;
  return o;
}

// Builds the hex value for "property set": the bytes of the struct, then the observation id
// directly after it, with virtualObsLen giving its length. "vm2-obs" thus sets the length to 7 and
// adds 14 hex digits. The caller must pass no more ports than p.collectors has entries; entries
// not filled stay zero.
std::string PropHex(uint32_t domain, const std::vector<uint16_t>& ports, const std::string& obs) {
  IpfixOznPortProp p{};
  p.idleFlowTimeout = 2;
  p.activeFlowTimeout = 60;
  p.samplingRate = 100000;
  p.collectorCount = static_cast<uint8_t>(ports.size());
  p.virtualObsLen = static_cast<uint16_t>(obs.size());
  p.obsDomainID = domain;
  p.srcIPv4 = htonl(INADDR_LOOPBACK);
  for (size_t i = 0; i < ports.size(); ++i) {
    uint32_t lo = htonl(INADDR_LOOPBACK);
    std::memcpy(p.collectors[i].address, &lo, 4);
    // The port is stored in host byte order, unlike the addresses, which are in network order.
    p.collectors[i].collectorPort = ports[i];
  }
  std::string b(reinterpret_cast<const char*>(&p), sizeof p);
  return "0x" + ozn::testing::ToHex(b + obs);
}

struct Decoded {
  std::map<std::string, std::vector<std::string>> templates;  // "domain/id" -> "element:length:pen"
  struct Msg {
    uint32_t domain, sequence, length;
    // Set id and number of records in it, in the order the message holds them.
    std::vector<std::pair<int, int>> sets;
  };
  std::vector<Msg> messages;
  std::vector<std::map<std::string, std::string>> records;  // with "domain", "template"
  std::vector<std::string> errors;
};

// Turns our decoder's output, one item per line with its kind as the first word, into Decoded;
// lines of another kind are dropped. Template fields are appended, so the field count checked for
// template 256 relies on each domain/id being printed once.
Decoded Parse(const std::string& out) {
  Decoded d;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string kind;
    l >> kind;
    if (kind == "template") {
      std::string domain, id, f;
      l >> domain >> id;
      auto& fields = d.templates[domain + "/" + id];
      while (l >> f) fields.push_back(f);
    } else if (kind == "message") {
      Decoded::Msg m{};
      l >> m.domain >> m.sequence >> m.length;
      // stoi stops at the colon, so "256:19" becomes set 256 with 19 records.
      for (std::string s; l >> s;) m.sets.emplace_back(std::stoi(s), std::stoi(s.substr(s.find(':') + 1)));
      d.messages.push_back(m);
    } else if (kind == "record") {
      std::map<std::string, std::string> r;
      l >> r["domain"] >> r["template"];
      // Split at the first '=', so a value may contain another one but no blanks.
      for (std::string kv; l >> kv;) r[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
      d.records.push_back(r);
    } else if (kind == "error") {
      d.errors.push_back(line);
    }
  }
  return d;
}

// The order matters: the collectors listen before the host gets its properties, since UDP sends
// nothing again, and the properties are set before any packet is sent. Our decoder must finish
// before nfcapd and tshark are stopped and their files read.
TEST(IpfixCollectors, NfdumpTsharkAndOurDecoderReadWhatTheHostExports) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: namespaces, packet and raw sockets";
  for (const char* tool : {"nfcapd", "nfdump", "tshark"})
    if (!Have(tool)) GTEST_SKIP() << tool << " is not installed";
  const std::string py = ozn::testing::FindPython3With("scapy.all");
  if (py.empty()) GTEST_SKIP() << "python3 with scapy is not installed";
  std::string why;
  auto hostNs = ozn::testing::NetNamespace::Create("ipfixh", &why);
  if (!hostNs) GTEST_SKIP() << why;
  auto vmNs = ozn::testing::NetNamespace::Create("ipfixv", &why);
  // One namespace could already be made, so failing here is an error and no longer a reason to
  // skip.
  ASSERT_TRUE(vmNs) << why;
  // Two VM interfaces, each on a veth whose other end is a port of the host.
  for (int i : {1, 2}) {
    std::string h = "ifxh" + std::to_string(i), v = "ifxv" + std::to_string(i);
    ASSERT_TRUE(hostNs->Ip({"link", "add", h, "type", "veth", "peer", "name", v, "netns", vmNs->name()}));
    ASSERT_TRUE(hostNs->Ip({"link", "set", h, "up"}));
    ASSERT_TRUE(vmNs->Ip({"link", "set", v, "up"}));
    // With offloads on, a veth can pass on packets with unfinished checksums or merged segments.
    // The result is not checked, so a failing ethtool does not end the test.
    for (auto* ns : {hostNs.get(), vmNs.get()})
      RunProcess(ns->Exec({"ethtool", "-K", ns == hostNs.get() ? h : v, "tx", "off", "tso", "off", "gso", "off",
                           "gro", "off"}));
  }

  ozn::testing::TempDir dir("ipfix-collectors");
  const uint16_t nfPort = ozn::testing::FreeUdpPort(), ourPort = ozn::testing::FreeUdpPort();
  std::filesystem::create_directories(dir.file("nf"));
  // The rotation interval of an hour keeps nfcapd from starting a second file during the test.
  Subprocess nfcapd(hostNs->Exec({"nfcapd", "-b", "127.0.0.1", "-p", std::to_string(nfPort), "-w", dir.file("nf"),
                                  "-t", "3600"}),
                    Merged());
  ASSERT_TRUE(nfcapd.started()) << nfcapd.error();
  // The filter takes only the copy sent to nfcapd; the same export to our decoder goes to another
  // port.
  Subprocess tshark(hostNs->Exec({"tshark", "-i", "lo", "-f", "udp port " + std::to_string(nfPort), "-w",
                                  dir.file("export.pcap")}),
                    Merged());
  // Live once dumpcap says so, a moment after "Capturing on".
  ASSERT_TRUE(tshark.WaitForOutput("Capture started", 30s)) << tshark.out();
  // 43 flows on vm1 (no observation id), 5 on vm2 (with one).
  Subprocess ours(hostNs->Exec({py, SOURCE_DIR "/ipfix_collect.py", "--port", std::to_string(ourPort), "--records",
                                "48", "--timeout", "90"}));
  ASSERT_TRUE(ours.WaitForOutput("listening", 30s)) << ours.err();

  const std::string root = dir.file("hxk");
  ozn::testing::WriteFile(dir.file("host.yaml"),
                          "root: " + root + "\nmodulePath: [" HXK_MODULE_DIR "]\n"
                          "modules: [oznt-core, oznt-traceflow, oznt-fc, oznt-ipfix]\n"
                          "portsets:\n"
                          "  - name: ps1\n"
                          "    gnsId: gns-1\n"
                          "    ports:\n"
                          "      - {name: vm1, zvPort: '1001', ifname: ifxh1}\n"
                          "      - {name: vm2, zvPort: '1002', ifname: ifxh2}\n"
                          "      - {name: up1, uplink: true}\n");
  Subprocess host(hostNs->Exec({HXKHOST_PATH, "--config", dir.file("host.yaml")}));
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", 60s)) << host.err();
  // The socket is reached by its path, so this process can connect without entering the host's
  // network namespace.
  hxk::test::AdminClient admin(root + "/host.sock");
  ASSERT_TRUE(admin.connected());
  // Ports are numbered from 0x4000001 in connect order.
  const std::string vm1 = "port:0x4000001", vm2 = "port:0x4000002";
  // Each port gets its own domain, 77 or 78, by which the checks below tell the two apart. Only
  // the second carries an observation id.
  ASSERT_EQ(admin.Ask("property set " + vm1 + " " IPFIX_PORT_PROP_KEY " " + PropHex(77, {nfPort, ourPort}, "")), "ok");
  ASSERT_EQ(admin.Ask("property set " + vm2 + " " IPFIX_PORT_PROP_KEY " " + PropHex(78, {nfPort, ourPort}, "vm2-obs")),
            "ok");

  // Each packet has its own source port and so is a flow of its own with a packet count of 1. The
  // 43 UDP flows are more than two full messages of 19 records, so the checks on full messages
  // have something to look at.
  std::string send =
      "from scapy.all import *\n"
      "f=[Ether(src='02:00:00:00:01:01',dst='02:00:00:00:09:09')/IP(src='10.9.0.1',dst='10.9.0.2')/"
      "UDP(sport=20000+i,dport=5000)/Raw(b'x'*20) for i in range(43)]\n"
      "sendp(f,iface='ifxv1',verbose=0)\n"
      "g=[Ether(src='02:00:00:00:01:02',dst='02:00:00:00:09:09')/IP(src='10.9.1.1',dst='10.9.1.2')/"
      "TCP(sport=30000+i,dport=443,flags='S') for i in range(5)]\n"
      "sendp(g,iface='ifxv2',verbose=0)\n";
  ASSERT_TRUE(RunProcess(vmNs->Exec({py, "-c", send})).ok());

  ASSERT_TRUE(ours.Wait(120s)) << "our decoder did not finish";
  Decoded d = Parse(ours.out());
  EXPECT_TRUE(d.errors.empty()) << ::testing::PrintToString(d.errors);

  // Templates: 256-263 per domain, 898 only for the port with an id, every
  // enterprise element of enterprise 32473 and numbered 880-898.
  for (const char* domain : {"77", "78"}) {
    std::set<int> ids;
    for (int id = 256; id <= 263; ++id) {
      auto it = d.templates.find(std::string(domain) + "/" + std::to_string(id));
      ASSERT_NE(it, d.templates.end()) << domain << "/" << id;
      bool obs = false;
      for (const std::string& f : it->second) {
        // A field such as "8:4:0" gives element 8 and enterprise number 0: stoi ends at the first
        // colon, rfind finds the last.
        int eid = std::stoi(f), pen = std::stoi(f.substr(f.rfind(':') + 1));
        // Without an enterprise number it is a standard element, which the range check does not
        // concern.
        if (pen == 0) continue;
        EXPECT_EQ(pen, 32473) << f;
        EXPECT_TRUE(eid >= 880 && eid <= 898) << f;
        obs = obs || eid == 898;
      }
      // Element 898 must be in all eight templates of domain 78 and in none of domain 77.
      EXPECT_EQ(obs, std::string(domain) == "78") << domain << "/" << id;
      if (id == 256) {
        // The 22nd field is the observation id.
        EXPECT_EQ(it->second.size(), std::string(domain) == "78" ? 22u : 21u);
      }
    }
  }
  // Data: each message's sequence is the records sent before it; 72-byte
  // records fill a message at 19.
  std::map<uint32_t, uint32_t> next;  // domain -> sequence expected
  size_t records77 = 0;
  for (const auto& m : d.messages) {
    EXPECT_LE(m.length, 1452u);
    uint32_t n = 0;
    bool data = false;
    for (auto [sid, count] : m.sets) {
      // Set id 2 holds templates, which IPFIX leaves out of the sequence number; only data records
      // are added to n.
      if (sid == 2) continue;
      data = true;
      n += static_cast<uint32_t>(count);
    }
    // The first message seen of a domain only sets the starting point. If it has sequence 0 and 19
    // records, the next must have 19, and after 19 more the one following must have 38.
    if (next.count(m.domain)) {
      EXPECT_EQ(m.sequence, next[m.domain]) << "domain " << m.domain;
    }
    next[m.domain] = m.sequence + n;
    if (data && m.domain == 77) {
      records77 += n;
      EXPECT_LE(n, 19u) << "19 records of 72 bytes fill a message";
      if (n == 19) {
        // 16 bytes of message header, 4 of set header and 1368 of records make 1388. One more
        // record would make 1460, above the 1452 allowed above. The equality also means that a
        // full message carries no template set.
        EXPECT_EQ(m.length, 16u + 4 + 19 * 72);
      }
    }
  }
  EXPECT_EQ(records77, 43u);
  size_t udp = 0, tcp = 0;
  // The keys are element numbers. A missing one reads as "" through operator[], which fails the
  // comparison instead of throwing; that insertion is why r is not const.
  for (auto& r : d.records) {
    if (r["domain"] == "77") {
      EXPECT_EQ(r["8"], "10.9.0.1");
      EXPECT_EQ(r["11"], "5000");
      EXPECT_EQ(r["4"], "17");
      EXPECT_EQ(r["2"], "1");
      // 20 bytes of IP header, 8 of UDP header and 20 of payload; the Ethernet header is not
      // counted.
      EXPECT_EQ(r["1"], "48") << "octets: the IP length";
      EXPECT_EQ(r["10"], "1001") << "ingress: vm1's port, by its zvPort number";
      ++udp;
    } else {
      // The hex spells "vm2-obs". The key of an enterprise element has its enterprise number after
      // the slash.
      EXPECT_EQ(r["898/32473"], "766d322d6f6273") << "the id in its padded length 7";
      EXPECT_EQ(r["6"], "2") << "SYN";
      ++tcp;
    }
  }
  EXPECT_EQ(udp, 43u);
  EXPECT_EQ(tcp, 5u);

  // nfcapd writes its file when it stops; nfdump reads the flows back.
  nfcapd.Kill(SIGTERM);
  ASSERT_TRUE(nfcapd.Wait(60s)) << nfcapd.out();
  // -q drops the header and summary, leaving only rows of flows for the loop below.
  std::string flows = ozn::testing::OutputOrFail(
      {"nfdump", "-R", dir.file("nf"), "-q", "-o", "fmt:%sa %da %sp %dp %pr %pkt"});
  size_t nfUdp = 0, nfTcp = 0;
  std::istringstream fin(flows);
  // Six words are one flow. pkt is not compared but must be read, or the columns of the next row
  // would shift.
  for (std::string sa, da, sp, dp, pr, pkt; fin >> sa >> da >> sp >> dp >> pr >> pkt;) {
    if (sa == "10.9.0.1" && da == "10.9.0.2" && dp == "5000" && pr == "UDP") ++nfUdp;
    if (sa == "10.9.1.1" && dp == "443" && pr == "TCP") ++nfTcp;
  }
  EXPECT_EQ(nfUdp, 43u) << flows;
  EXPECT_EQ(nfTcp, 5u) << flows;

  // tshark's own IPFIX decoder agrees on versions, domains and templates.
  tshark.Kill(SIGINT);
  ASSERT_TRUE(tshark.Wait(60s));
  // The port is picked at run time, so tshark has to be told to decode it as cflow, its name for
  // NetFlow and IPFIX.
  std::string fields = ozn::testing::OutputOrFail(
      {"tshark", "-r", dir.file("export.pcap"), "-d", "udp.port==" + std::to_string(nfPort) + ",cflow", "-T", "fields",
       "-e", "cflow.version", "-e", "cflow.od_id", "-e", "cflow.template_id", "-E", "separator=;"});
  std::set<std::string> templateIds;
  std::istringstream tin(fields);
  for (std::string line; std::getline(tin, line);) {
    if (line.empty()) continue;
    // Version 10 is IPFIX.
    EXPECT_EQ(line.substr(0, 3), "10;") << line;
    // The template ids are the last column, joined by commas when a packet has several:
    // "10;77;256,257" leaves "256,257".
    std::string ids = line.substr(line.rfind(';') + 1);
    for (size_t at = 0; at < ids.size();) {
      size_t comma = ids.find(',', at);
      // After the last comma find gives npos, and substr cuts the huge length down to the rest of
      // the string.
      templateIds.insert(ids.substr(at, comma - at));
      at = comma == std::string::npos ? ids.size() : comma + 1;
    }
  }
  // The set mixes the domains, so this proves each id was seen, not that both domains sent it.
  for (int id = 256; id <= 263; ++id) EXPECT_TRUE(templateIds.count(std::to_string(id))) << id << "\n" << fields;

  // With the properties gone the module lets go and the host stops cleanly.
  EXPECT_EQ(admin.Ask("property clear " + vm1 + " " IPFIX_PORT_PROP_KEY), "ok");
  EXPECT_EQ(admin.Ask("property clear " + vm2 + " " IPFIX_PORT_PROP_KEY), "ok");
  // Asked again for up to 30 seconds, so an unload refused at first does not fail the test.
  ASSERT_TRUE(ozn::testing::Eventually([&] { return admin.Ask("unload oznt-ipfix") == "ok"; }, 30s));
  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(60s));
  EXPECT_EQ(host.exit_code(), 0) << host.err();
}

}  // namespace
