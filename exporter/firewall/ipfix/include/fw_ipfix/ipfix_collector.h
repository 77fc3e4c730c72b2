// The collectors of one IPFIX collector configuration: a UDP socket each,
// the IPFIX sequence of each observation domain sent to it, and the host
// firewall ruleset file that opens its destination port.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fw_ipfix/ipfix_wire.h"
#include "fwrunner/command_runner.h"

namespace talvor::ozn {
class IpAddressMsg;
namespace firewall {
class LcpFirewallMsg;
}
}  // namespace talvor::ozn

namespace ozn::exporter::fw {

// Where the ruleset files go and how the host firewall reloads them.
struct IpfixHostFirewall {
  std::string rulesetDir = "/etc/talvor/firewall";
  std::vector<std::string> refreshCommand = firewall::HostFirewallRefreshCommand();
  // After a failed refresh the port is opened again only once this much time
  // has passed, doubling up to the last value while it keeps failing.
  std::chrono::seconds firstRetry{10};
  std::chrono::seconds lastRetry{320};
  std::function<std::chrono::steady_clock::time_point()> clock;  // none: steady_clock
};

class CLumoIpfixCollector {
 public:
  CLumoIpfixCollector(const talvor::ozn::IpAddressMsg& address, uint32_t port,
                      std::shared_ptr<const IpfixHostFirewall> firewall);
  ~CLumoIpfixCollector();
  CLumoIpfixCollector(const CLumoIpfixCollector&) = delete;
  CLumoIpfixCollector& operator=(const CLumoIpfixCollector&) = delete;

  void SendTo(const uint8_t* buffer, uint32_t length);
  // `count` messages in one system call where it can: message i is
  // headers[i] (16 bytes) followed by bodies[i] up to lengths[i] in all.
  void SendAll(const IpfixMessageHeader* headers, const uint8_t* const* bodies, const uint32_t* lengths,
               size_t count);
  void OpenFirewallPort();
  void CloseFirewallPort();

  bool SameAs(const talvor::ozn::IpAddressMsg& address, uint32_t port) const;
  // The sequence number of the next data record of `domain`; `records` more
  // were sent.
  uint32_t Sequence(uint32_t domain) const;
  void Advance(uint32_t domain, uint32_t records);

  const std::string& addressText() const { return addressText_; }
  uint32_t port() const { return port_; }
  uint32_t number() const { return number_; }
  int socket() const { return socket_; }
  bool isIPv6() const { return ipv6_; }
  bool rulesetActive() const { return rulesetActive_; }
  const std::string& rulesetPath() const { return rulesetPath_; }
  const std::map<uint32_t, uint32_t>& sequenceNumbers() const { return sequence_; }
  uint64_t bytesSent() const { return bytesSent_; }
  uint32_t sendFailures() const { return sendFailures_; }

  bool stale = false;

  static uint32_t mInstanceSeq;

 private:
  void TakeAddress(const talvor::ozn::IpAddressMsg& address);
  bool RefreshDue() const;
  void RefreshFailed();
  bool RunRefresh() const;

  std::map<uint32_t, uint32_t> sequence_;  // per observation domain
  int socket_ = -1;
  bool ipv6_ = false;
  bool rulesetActive_ = false;
  std::string rulesetPath_;
  uint32_t number_ = 0;
  std::string addressText_;
  uint32_t port_ = 0;
  uint64_t bytesSent_ = 0;
  uint32_t sendFailures_ = 0;
  sockaddr_in6 destination_{};  // or a sockaddr_in in its first bytes
  uint8_t addressBytes_[16] = {};
  std::shared_ptr<const IpfixHostFirewall> firewall_;
  std::chrono::steady_clock::time_point nextRefresh_{};
  std::chrono::seconds retry_{0};
};

// What the command socket shows of a configuration.
struct IpfixCollectorView {
  std::string address;
  uint32_t port = 0;
  std::map<uint32_t, uint32_t> sequenceNumbers;  // per observation domain
  uint64_t bytesSent = 0;
  uint32_t sendFailures = 0;
};
struct IpfixCollectorConfigView {
  std::string uuidText;
  uint64_t templateSendCount = 0;  // of the lowest observation domain
  std::vector<IpfixCollectorView> collectors;
};

class CLumoIpfixCollectorConfig {
 public:
  explicit CLumoIpfixCollectorConfig(std::shared_ptr<const IpfixHostFirewall> firewall = nullptr);
  ~CLumoIpfixCollectorConfig();
  CLumoIpfixCollectorConfig(const CLumoIpfixCollectorConfig&) = delete;
  CLumoIpfixCollectorConfig& operator=(const CLumoIpfixCollectorConfig&) = delete;

  // 0, or 3 when the message has no collector configuration (not kept).
  int Apply(std::unique_ptr<talvor::ozn::firewall::LcpFirewallMsg> message);
  // 0, or 3 without a buffer. Data messages carry their domain in the header.
  int Send(uint8_t* buffer, uint32_t length, bool isTemplate, uint32_t domain);
  // Data messages as Send takes them, `count` of them in `buffers`, each
  // collector given all of them in turn; 0, or 3 when one was refused.
  int SendData(uint8_t* const* buffers, const uint32_t* lengths, size_t count);
  IpfixCollectorConfigView Snapshot() const;

  // The IPFIX controller's poll interval (seconds), which sets the template
  // cadence: one template message of a domain in every 300 seconds' worth.
  void SetPollInterval(uint32_t seconds);

  uint64_t left() const { return left_; }
  uint64_t right() const { return right_; }
  const std::string& uuidText() const { return uuidText_; }
  size_t CollectorCount() const;

 private:
  bool TemplateDue(uint32_t domain);
  bool ValidMessage(const uint8_t* buffer, uint32_t length) const;
  // Puts a built message's header in wire order; gives its record count and
  // domain.
  static void FinishHeader(IpfixMessageHeader& header, uint32_t& records, uint32_t& domain);
  void Reconcile(const talvor::ozn::firewall::LcpFirewallMsg& message);

  mutable std::mutex mutex_;
  std::unique_ptr<talvor::ozn::firewall::LcpFirewallMsg> message_;
  uint64_t left_ = 0, right_ = 0;
  std::string uuidText_;
  std::vector<std::shared_ptr<CLumoIpfixCollector>> collectors_;
  std::map<uint32_t, uint64_t> templateSendCounts_;
  bool collectorsChanged_ = false;
  uint32_t pollInterval_ = 10;
  std::shared_ptr<const IpfixHostFirewall> firewall_;
};

// The settings new configurations take when given none.
std::shared_ptr<const IpfixHostFirewall> DefaultIpfixHostFirewall();
void SetDefaultIpfixHostFirewall(std::shared_ptr<const IpfixHostFirewall> firewall);

}  // namespace ozn::exporter::fw
