#include "ipfix_test_support.h"

#include <arpa/inet.h>

#include <cstring>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "common/testing/files.h"
#include "talvor/ozn/firewall/firewall_lcp.pb.h"

namespace ozn::exporter::fw::testing {

KernelFlowRecord MakeFlow(const Flow& f) {
  KernelFlowRecord r{};
  r.length = kKernelFlowRecordSize;
  r.flowId = f.id;
  r.state = f.state;
  r.protocol = f.protocol;
  r.family = f.family;
  r.flowStart = f.start;
  r.flowEnd = f.end;
  r.ruleId = f.rule;
  for (int d = 0; d < 2; ++d) {
    r.packets[d] = f.packets[d];
    r.bytes[d] = f.bytes[d];
  }
  const bool v6 = f.family == kFlowFamilyV6 || f.family == kFlowFamilyV6Alt;
  if (v6) {
    inet_pton(AF_INET6, f.src.c_str(), r.u.v6.src);
    inet_pton(AF_INET6, f.dst.c_str(), r.u.v6.dst);
  } else {
    inet_pton(AF_INET, f.src.c_str(), r.u.v4.src);
    inet_pton(AF_INET, f.dst.c_str(), r.u.v4.dst);
  }
  FlowProtocolArea& area = v6 ? r.u.v6.area : r.u.v4.area;
  area.srcPort = htons(f.sport);
  area.dstPort = htons(f.dport);
  return r;
}

std::vector<uint8_t> Records(const std::vector<KernelFlowRecord>& flows) {
  std::vector<uint8_t> out(flows.size() * kKernelFlowRecordSize);
  if (!flows.empty()) std::memcpy(out.data(), flows.data(), out.size());
  return out;
}

FakeProfile::FakeProfile(std::shared_ptr<CLumoIpfixCollectorConfig> c) : config(std::move(c)) {
  v4.Configure(nullptr);
  v6.Configure(nullptr);
}

namespace {
template <typename T>
T Read(const std::string& d, size_t at) {
  T v;
  std::memcpy(&v, d.data() + at, sizeof v);
  return v;
}
}  // namespace

Decoded Decode(const std::string& d, const std::map<uint16_t, uint32_t>& sizes) {
  Decoded m;
  if (d.size() < sizeof(IpfixMessageHeader)) {
    m.error = "short header";
    return m;
  }
  m.version = ntohs(Read<uint16_t>(d, 0));
  m.length = ntohs(Read<uint16_t>(d, 2));
  m.exportTime = ntohl(Read<uint32_t>(d, 4));
  m.sequence = ntohl(Read<uint32_t>(d, 8));
  m.domain = ntohl(Read<uint32_t>(d, 12));
  if (m.length != d.size()) {
    m.error = "length " + std::to_string(m.length) + " of " + std::to_string(d.size());
    return m;
  }
  for (size_t at = sizeof(IpfixMessageHeader); at < d.size();) {
    if (d.size() - at < 4) return m.error = "short set header", m;
    const uint16_t id = ntohs(Read<uint16_t>(d, at)), length = ntohs(Read<uint16_t>(d, at + 2));
    if (length < 4 || length > d.size() - at) return m.error = "set length", m;
    if (id == kIpfixTemplateSetId) {
      for (size_t t = at + 4; t + 4 <= at + length;) {
        const uint16_t tid = ntohs(Read<uint16_t>(d, t)), count = ntohs(Read<uint16_t>(d, t + 2));
        m.templateIds.push_back(tid);
        t += 4;
        for (uint16_t i = 0; i < count && t + 4 <= at + length; ++i)
          t += (ntohs(Read<uint16_t>(d, t)) & kIpfixEnterpriseBit) ? 8 : 4;
      }
    } else {
      auto size = sizes.find(id);
      if (size == sizes.end() || (length - 4) % size->second != 0) return m.error = "data set " + std::to_string(id), m;
      for (size_t r = at + 4; r < at + length; r += size->second) m.records[id].push_back(d.substr(r, size->second));
    }
    at += length;
  }
  m.ok = true;
  return m;
}

std::unique_ptr<talvor::ozn::firewall::LcpFirewallMsg> CollectorConfig(uint64_t left, uint64_t right,
                                                                        const std::vector<std::string>& collectors) {
  auto msg = std::make_unique<talvor::ozn::firewall::LcpFirewallMsg>();
  auto* config = msg->mutable_ipfix_collector_config();
  config->mutable_id()->set_left(left);
  config->mutable_id()->set_right(right);
  for (const std::string& c : collectors) {
    const size_t colon = c.rfind(':');
    const std::string address = c.substr(0, colon);
    auto* collector = config->add_ipfix_collector();
    collector->set_port(uint32_t(std::stoul(c.substr(colon + 1))));
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
      collector->mutable_ip_address()->set_ipv4(ntohl(v4.s_addr));
    } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
      collector->mutable_ip_address()->set_ipv6(std::string(reinterpret_cast<const char*>(&v6), 16));
    } else {
      collector->mutable_ip_address();
    }
  }
  return msg;
}

std::string CollectorConfigBytes(uint64_t left, uint64_t right, const std::vector<std::string>& collectors) {
  return CollectorConfig(left, right, collectors)->SerializeAsString();
}

HostRoot::HostRoot(const std::string& r) : root(r) {
  std::filesystem::create_directories(root + "/bin");
  std::filesystem::create_directories(root + "/etc");
  std::filesystem::create_directories(root + "/firewall");
  std::filesystem::create_symlink(std::string(HOST_TOOLS_DIR) + "/hosttool.py", root + "/bin/qevcli");
}

std::shared_ptr<IpfixHostFirewall> HostRoot::Firewall() const {
  auto fw = std::make_shared<IpfixHostFirewall>();
  fw->rulesetDir = root + "/firewall";
  fw->refreshCommand = {root + "/bin/qevcli", "network", "firewall", "refresh"};
  return fw;
}

std::string HostRoot::RefreshLog() const { return ozn::testing::ReadFileIfAny(root + "/etc/firewall.log"); }

void HostRoot::FailRefresh(bool fail) const {
  if (fail) {
    ozn::testing::WriteFile(root + "/etc/firewall.fail", "refresh\n");
  } else {
    std::filesystem::remove(root + "/etc/firewall.fail");
  }
}

namespace {
ozn::testing::ProcessOptions Merged() {
  ozn::testing::ProcessOptions merged;
  merged.merge_stderr = true;
  return merged;
}
const std::string& Made(const std::string& dir) {
  std::filesystem::create_directories(dir);
  return dir;
}
}  // namespace

Nfcapd::Nfcapd(const std::string& dir, uint16_t port)
    : dir_(Made(dir)),
      process_({"nfcapd", "-b", "127.0.0.1", "-p", std::to_string(port), "-w", dir, "-t", "3600", "-B", "4000000"},
               Merged()) {}

std::string Nfcapd::Ready() {
  if (!process_.started()) return "nfcapd: " + process_.error();
  if (!process_.WaitForOutput("Startup", std::chrono::seconds(20))) return "nfcapd: " + process_.out();
  return "";
}

std::string Nfcapd::Stop(const std::string& format) {
  process_.Kill(SIGTERM);
  if (!process_.Wait(std::chrono::seconds(30))) return "nfcapd did not end: " + process_.out();
  return ozn::testing::OutputOrFail({"nfdump", "-R", dir_, "-q", "-o", "fmt:" + format});
}

Capture::Capture(const std::string& path, uint16_t port) : out_(path, std::ios::binary), port_(port) {
  const uint32_t head[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
  out_.write(reinterpret_cast<const char*>(head), sizeof head);
}

void Capture::Add(const std::string& payload) {
  const uint16_t udpLength = uint16_t(8 + payload.size()), total = uint16_t(20 + udpLength);
  uint8_t ip[28] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1,
                    127, 0, 0, 1, 0x9c, 0x40, uint8_t(port_ >> 8), uint8_t(port_), uint8_t(udpLength >> 8),
                    uint8_t(udpLength), 0, 0};
  const uint32_t record[] = {uint32_t(++packets_), 0, total, total};
  out_.write(reinterpret_cast<const char*>(record), sizeof record);
  out_.write(reinterpret_cast<const char*>(ip), sizeof ip);
  out_.write(payload.data(), std::streamsize(payload.size()));
  out_.flush();
}

}  // namespace ozn::exporter::fw::testing
