// Connection expressions: endpoints, connection records and their lists.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "config_actions.h"
#include "lumofw/util.h"

namespace LumoFirewall {

namespace {

constexpr uint32_t kPortMax = 65535;
constexpr size_t kMessageShort = 64;
constexpr size_t kAnyPortPrefix = 4;  // "any:"
constexpr uint16_t kFlagIPv6 = 1;

uint16_t CheckedConnectionPort(int64_t number) {
  if (uint32_t(number) > kPortMax)
    Fail(kStatusInvalidPort, kMessageShort, "TCP/UDP port number (%d) is invalid", int32_t(number));
  return uint16_t(number);
}

// Writes one end; any stands for every address of the other end's family.
void WriteEnd(const CLumoFWAddress& address, bool inet6, uint8_t (&out)[16]) {
  if (address.isIPv4Address()) {
    in_addr a;
    static_cast<const CLumoFWAddressIPv4&>(address).getAddress(&a);
    memcpy(out, &a, sizeof a);
  } else if (address.isIPv6Address()) {
    in6_addr a;
    static_cast<const CLumoFWAddressIPv6&>(address).getAddress(&a);
    memcpy(out, &a, sizeof a);
  } else {
    memset(out, 0xFF, inet6 ? sizeof out : sizeof(in_addr));
  }
}

}  // namespace

// A text the scanner passed as an address and port may still not convert.
fw_endpoint_ IPPortEndpoint(const char* text) {
  fw_endpoint_ end{};
  if (fw_str2ipport(text, &end.address, &end.port)) return end;
  const char* colon = strchr(text, ':');
  const std::string address(text, colon ? size_t(colon - text) : strlen(text));
  in_addr parsed;
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
    Fail(FW_STATUS_INVALID_ADDRESS, 256, "invalid ip address - %s", address.c_str());
  Fail(kStatusInvalidPort, kMessageShort, "port number (%s) is invalid", colon ? colon + 1 : "");
}

fw_endpoint_ AnyPortEndpoint(const char* text) {
  long port = 0;
  if (!Str2Port(text + kAnyPortPrefix, &port))
    Fail(kStatusInvalidPort, kMessageShort, "port number (%s) is invalid", text + kAnyPortPrefix);
  fw_endpoint_ end{};
  end.address.s_addr = INADDR_BROADCAST;
  end.port = uint16_t(port);
  return end;
}

FWConnection_* ConnectionFromAddresses(const CLumoFWAddress& src, int64_t srcPort, const CLumoFWAddress& dst,
                                       int64_t dstPort) {
  uint16_t from = CheckedConnectionPort(srcPort), to = CheckedConnectionPort(dstPort);
  if ((src.isIPv4Address() && dst.isIPv6Address()) || (src.isIPv6Address() && dst.isIPv4Address()))
    Fail(FW_STATUS_INVALID_ADDRESS, 256, "connection ends of different address families");
  const bool inet6 = src.isIPv6Address() || dst.isIPv6Address();
  auto* record = new FWConnection_{};
  WriteEnd(src, inet6, record->src);
  WriteEnd(dst, inet6, record->dst);
  record->srcPort = from;
  record->dstPort = to;
  if (inet6) record->flags = kFlagIPv6;
  return record;
}

FWConnection_* ConnectionFromEndpoints(const fw_endpoint_& src, const fw_endpoint_& dst) {
  auto* record = new FWConnection_{};
  memcpy(record->src, &src.address, sizeof src.address);
  memcpy(record->dst, &dst.address, sizeof dst.address);
  record->srcPort = src.port;
  record->dstPort = dst.port;
  return record;
}

FWConnection_* ConnectionSpec(CLumoFWAddress* src, int64_t srcPort, CLumoFWAddress* dst, int64_t dstPort,
                              const char* protocol, const char* direction) {
  auto from = Own(src), to = Own(dst);
  auto record = std::make_unique<FWConnection_>();
  // These refusals carry no message of their own: the parse reports them.
  if (!from->isIPAddress() || !to->isIPAddress() || from->isIPv4Address() != to->isIPv4Address())
    Fail(FW_STATUS_OK, 256, "parsing error");
  const bool inet6 = !from->isIPv4Address();
  WriteEnd(*from, inet6, record->src);
  WriteEnd(*to, inet6, record->dst);
  if (inet6) record->flags = kFlagIPv6;
  record->srcPort = htons(uint16_t(srcPort));
  record->dstPort = htons(uint16_t(dstPort));
  int number = 0;
  if (!ProtocolNumber(protocol, &number)) Fail(FW_STATUS_OK, 256, "parsing error");
  record->protocol = uint8_t(number);
  constexpr uint16_t kDirIn = 1, kDirOut = 2;
  if (strncmp(direction, "dir_in", 6) == 0) {
    record->flags |= kDirIn << FW_CONN_DIR_SHIFT;
  } else if (strncmp(direction, "dir_out", 7) == 0) {
    record->flags |= kDirOut << FW_CONN_DIR_SHIFT;
  }
  return record.release();
}

std::unique_ptr<CLumoFWConnectionList> OneConnection(FWConnection_* record) {
  std::unique_ptr<FWConnection_> held(record);
  auto list = std::make_unique<CLumoFWConnectionList>();
  list->addConnection(held.release());
  return list;
}

void AddConnection(CLumoFWConnectionList& list, FWConnection_* record) { list.addConnection(record); }

}  // namespace LumoFirewall
