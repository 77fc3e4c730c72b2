// One collector: its socket, its IPFIX sequences and its port in the host
// firewall.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "exporter/aggsvc/base/agg_log.h"
#include "fw_ipfix/ipfix_collector.h"
#include "ipfix_host_firewall.h"
#include "talvor/ozn/core_types.pb.h"

namespace ozn::exporter::fw {

namespace {
constexpr int kSendBuffer = 1048576;
constexpr size_t kMessagesPerCall = 1024;  // the kernel's bound on one sendmmsg
constexpr size_t kIpv6Length = 16;
constexpr const char* kErrRefresh = "errorCode:MPA11006";
}  // namespace

uint32_t CLumoIpfixCollector::mInstanceSeq = 0;

CLumoIpfixCollector::CLumoIpfixCollector(const talvor::ozn::IpAddressMsg& address, uint32_t port,
                                         std::shared_ptr<const IpfixHostFirewall> firewall)
    : number_(mInstanceSeq++), port_(port), firewall_(firewall ? std::move(firewall) : DefaultIpfixHostFirewall()) {
  AGG_LOG(OZN_DEBUG).put("ipfix:>>> %s ctor", "CLumoIpfixCollector");
  TakeAddress(address);
  AGG_LOG(OZN_INFO).put("ipfix:Collector created for %s:%u, socket: %d", addressText_.c_str(), port_, socket_);
  if (socket_ < 0) {
    AGG_LOG(OZN_WARNING).put("ipfix:Failed to open socket for %s:%u", addressText_.c_str(), port_);
    return;
  }
  if (::setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer) != 0) {
    AGG_LOG(OZN_WARNING).put("ipfix:Failed to set socket options for socket %d", socket_);
  }
}

void CLumoIpfixCollector::TakeAddress(const talvor::ozn::IpAddressMsg& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.has_ipv4()) {
    const uint32_t net = htonl(address.ipv4());
    std::memcpy(addressBytes_, &net, sizeof net);
    auto* sin = reinterpret_cast<sockaddr_in*>(&destination_);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(uint16_t(port_));
    sin->sin_addr.s_addr = net;
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::inet_ntop(AF_INET, &net, text, sizeof text) == nullptr) {
      AGG_LOG(OZN_WARNING).put("ipfix:Failed to convert IP %x, port %u: %s", net, port_, std::strerror(errno));
    }
    addressText_ = text;
  } else if (address.has_ipv6()) {
    // Anything but 16 bytes is no address: it would send somewhere unasked.
    if (address.ipv6().size() != kIpv6Length) {
      AGG_LOG(OZN_WARNING).put("ipfix:Failed to convert IP6 of %u bytes, port %u: %s",
                               unsigned(address.ipv6().size()), port_, "not 16 bytes");
      return;
    }
    ipv6_ = true;
    std::memcpy(addressBytes_, address.ipv6().data(), kIpv6Length);
    destination_.sin6_family = AF_INET6;
    destination_.sin6_port = htons(uint16_t(port_));
    std::memcpy(&destination_.sin6_addr, addressBytes_, kIpv6Length);
    socket_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::inet_ntop(AF_INET6, addressBytes_, text, sizeof text) == nullptr) {
      AGG_LOG(OZN_WARNING).put("ipfix:Failed to convert IP6 %s, port %u: %s", "?", port_, std::strerror(errno));
    }
    addressText_ = text;
  }
}

CLumoIpfixCollector::~CLumoIpfixCollector() {
  AGG_LOG(OZN_DEBUG).put("ipfix:<<< %s dtor", "~CLumoIpfixCollector");
  if (socket_ >= 0) ::close(socket_);
  // A file written but not loaded would still open the port at the host
  // firewall's next refresh: take it away too.
  if (rulesetActive_ || !rulesetPath_.empty()) CloseFirewallPort();
}

bool CLumoIpfixCollector::SameAs(const talvor::ozn::IpAddressMsg& address, uint32_t port) const {
  if (port != port_) return false;
  if (address.has_ipv4()) {
    const uint32_t net = htonl(address.ipv4());
    return !ipv6_ && !addressText_.empty() && std::memcmp(addressBytes_, &net, sizeof net) == 0;
  }
  if (address.has_ipv6())
    return ipv6_ && address.ipv6().size() == kIpv6Length &&
           std::memcmp(addressBytes_, address.ipv6().data(), kIpv6Length) == 0;
  return !ipv6_ && addressText_.empty();
}

uint32_t CLumoIpfixCollector::Sequence(uint32_t domain) const {
  auto it = sequence_.find(domain);
  return it == sequence_.end() ? 0 : it->second;
}

void CLumoIpfixCollector::Advance(uint32_t domain, uint32_t records) {
  if (records != 0) sequence_[domain] += records;  // wraps at 2^32 as the header's field does
}

void CLumoIpfixCollector::SendTo(const uint8_t* buffer, uint32_t length) {
  if (!rulesetActive_ && RefreshDue()) OpenFirewallPort();
  const socklen_t size = ipv6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const ssize_t sent = socket_ < 0 ? -1
                                   : ::sendto(socket_, buffer, length, 0,
                                              reinterpret_cast<const sockaddr*>(&destination_), size);
  if (sent < 0 || uint32_t(sent) != length) {
    AGG_LOG(OZN_WARNING).put("ipfix:Failed to send to %s for msg(len=%d), error: %s", addressText_.c_str(),
                             int(length), socket_ < 0 ? "no socket" : std::strerror(errno));
    ++sendFailures_;
    return;
  }
  bytesSent_ += length;
}

void CLumoIpfixCollector::SendAll(const IpfixMessageHeader* headers, const uint8_t* const* bodies,
                                  const uint32_t* lengths, size_t count) {
  if (!rulesetActive_ && RefreshDue()) OpenFirewallPort();
  const socklen_t size = ipv6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::vector<iovec> parts(2 * count);
  std::vector<mmsghdr> messages(count);
  for (size_t i = 0; i < count; ++i) {
    constexpr uint32_t kHeader = sizeof(IpfixMessageHeader);
    parts[2 * i] = {const_cast<IpfixMessageHeader*>(&headers[i]), kHeader};
    parts[2 * i + 1] = {const_cast<uint8_t*>(bodies[i]) + kHeader, lengths[i] - kHeader};
    msghdr& m = messages[i].msg_hdr;
    m.msg_name = &destination_;
    m.msg_namelen = size;
    m.msg_iov = &parts[2 * i];
    m.msg_iovlen = 2;
  }
  size_t at = 0;
  while (at < count) {
    const int sent = socket_ < 0 ? -1
                                 : ::sendmmsg(socket_, &messages[at], unsigned(std::min(count - at, kMessagesPerCall)),
                                              0);
    if (sent <= 0) {
      // The call stops at the first message it could not send: that one
      // fails as a single send would, and the rest are tried after it.
      AGG_LOG(OZN_WARNING).put("ipfix:Failed to send to %s for msg(len=%d), error: %s", addressText_.c_str(),
                               int(lengths[at]), socket_ < 0 ? "no socket" : std::strerror(errno));
      ++sendFailures_;
      ++at;
      continue;
    }
    for (int k = 0; k < sent; ++k, ++at) {
      if (messages[at].msg_len == lengths[at]) {
        bytesSent_ += lengths[at];
        continue;
      }
      AGG_LOG(OZN_WARNING).put("ipfix:Failed to send to %s for msg(len=%d), error: %s", addressText_.c_str(),
                               int(lengths[at]), "short send");
      ++sendFailures_;
    }
  }
}

bool CLumoIpfixCollector::RefreshDue() const {
  if (retry_.count() == 0) return true;
  const auto now = firewall_->clock ? firewall_->clock() : std::chrono::steady_clock::now();
  return now >= nextRefresh_;
}

void CLumoIpfixCollector::RefreshFailed() {
  retry_ = retry_.count() == 0 ? firewall_->firstRetry : std::min(retry_ * 2, firewall_->lastRetry);
  const auto now = firewall_->clock ? firewall_->clock() : std::chrono::steady_clock::now();
  nextRefresh_ = now + retry_;
}

void CLumoIpfixCollector::OpenFirewallPort() {
  rulesetPath_ = firewall_->rulesetDir + "/" + IpfixRulesetName(number_);
  if (!WriteIpfixRuleset(rulesetPath_, port_)) {
    AGG_LOG(OZN_WARNING).put("ipfix:Unable to open file: %s", rulesetPath_.c_str());
    RefreshFailed();
    return;
  }
  if (!RunIpfixRefresh(*firewall_)) {
    AGG_LOG(OZN_ERROR).tag(kErrRefresh).put("Error while enabling firewall rules for IPFIX collector ports: %u",
                                            port_);
    RefreshFailed();
    return;
  }
  rulesetActive_ = true;
  retry_ = std::chrono::seconds(0);
}

void CLumoIpfixCollector::CloseFirewallPort() {
  if (rulesetPath_.empty()) rulesetPath_ = firewall_->rulesetDir + "/" + IpfixRulesetName(number_);
  if (std::remove(rulesetPath_.c_str()) != 0 && errno != ENOENT) {
    AGG_LOG(OZN_WARNING).put("ipfix:Unable to remove ruleset file %s", rulesetPath_.c_str());
    return;
  }
  if (!RunIpfixRefresh(*firewall_)) {
    AGG_LOG(OZN_ERROR).tag(kErrRefresh).put("Error while disabling firewall rules for IPFIX collector ports: %u",
                                            port_);
    return;
  }
  rulesetActive_ = false;
}

}  // namespace ozn::exporter::fw
