// Flow records, a profile and a decoder of what reaches a collector, for
// the IPFIX tests and the benchmark.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/subprocess.h"
#include "fw_ipfix/ipfix_collector.h"
#include "fw_ipfix/ipfix_module.h"
#include "fw_ipfix/ipfix_template.h"
#include "fw_ipfix/ipfix_wire.h"
#include "talvor/ozn/firewall/firewall_lcp.pb.h"

namespace ozn::exporter::fw::testing {

struct Flow {
  uint64_t id = 1;
  uint8_t state = kFlowStateActive;
  uint8_t protocol = 6;
  uint8_t family = kFlowFamilyV4;
  uint64_t packets[2] = {1, 1};
  uint64_t bytes[2] = {100, 100};
  uint32_t rule = 1001;
  uint32_t start = 1600000000, end = 0;
  std::string src = "10.0.0.1", dst = "10.0.0.2";  // IPv6 texts for the IPv6 families
  uint16_t sport = 40000, dport = 80;
};
KernelFlowRecord MakeFlow(const Flow& f);
// The records side by side, as the flow channel hands them over.
std::vector<uint8_t> Records(const std::vector<KernelFlowRecord>& flows);

class FakeProfile : public IpfixModuleProfile {
 public:
  explicit FakeProfile(std::shared_ptr<CLumoIpfixCollectorConfig> config = nullptr);
  const std::string& uuidText() const override { return uuid; }
  bool isUsed() const override { return used; }
  ILumoIpfixTemplate* templateV4() override { return &v4; }
  ILumoIpfixTemplate* templateV6() override { return &v6; }
  std::shared_ptr<CLumoIpfixCollectorConfig> collectorConfig() const override { return config; }
  uint32_t pollInterval() const override { return interval; }

  std::string uuid = "7a1e0000-0000-4000-8000-00000000beef";
  bool used = true;
  uint32_t interval = 10;
  CLumoIpfixTemplateV4 v4;
  CLumoIpfixTemplateV6 v6;
  std::shared_ptr<CLumoIpfixCollectorConfig> config;
};

// One message as a collector reads it (RFC 7011 layout).
struct Decoded {
  bool ok = false;
  std::string error;
  uint16_t version = 0, length = 0;
  uint32_t exportTime = 0, sequence = 0, domain = 0;
  std::vector<uint16_t> templateIds;                    // of its template set
  std::map<uint16_t, std::vector<std::string>> records;  // per data set id: the records' bytes
};
// Data records are cut by the record sizes of `sizes` (template id -> bytes).
Decoded Decode(const std::string& datagram, const std::map<uint16_t, uint32_t>& sizes);

// A collector message for the store: collectors "address:port" (IPv4 dotted
// or IPv6 text).
std::string CollectorConfigBytes(uint64_t left, uint64_t right, const std::vector<std::string>& collectors);
std::unique_ptr<talvor::ozn::firewall::LcpFirewallMsg> CollectorConfig(uint64_t left, uint64_t right,
                                                                        const std::vector<std::string>& collectors);

// A host root for the host-tool stand-in: <root>/bin/qevcli and <root>/etc.
struct HostRoot {
  explicit HostRoot(const std::string& root);
  std::string root;
  std::shared_ptr<IpfixHostFirewall> Firewall() const;  // ruleset dir <root>/firewall
  std::string RefreshLog() const;
  void FailRefresh(bool fail) const;
};

// nfcapd storing what reaches 127.0.0.1:`port` under `dir`.
class Nfcapd {
 public:
  Nfcapd(const std::string& dir, uint16_t port);
  // Empty once it listens, else what it said.
  std::string Ready();
  // Ends it and lists what it stored, one flow a line in nfdump's `format`.
  std::string Stop(const std::string& format);

 private:
  std::string dir_;
  ozn::testing::Subprocess process_;
};

// A capture file of raw IPv4 datagrams to 127.0.0.1:`port` (link type
// 101), as tshark reads it.
class Capture {
 public:
  Capture(const std::string& path, uint16_t port);
  void Add(const std::string& payload);
  int packets() const { return packets_; }

 private:
  std::ofstream out_;
  uint16_t port_;
  int packets_ = 0;
};

}  // namespace ozn::exporter::fw::testing
