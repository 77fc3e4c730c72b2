#include "agents/config/router/gnr_prefix_list_msg.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agents/config/router/gnr_port_msg.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

constexpr uint32_t MAX_PREFIX_LENGTH_FIELD = UINT8_MAX;

void WriteEntry(GnrPrefixListEntry& e, const v3::PrefixMsg& prefix) {
  e.action = GnrPrefixActionOf(prefix.action());
  const v3::IpPrefixMsg& network = prefix.network();
  e.prefixLength = static_cast<uint8_t>(network.prefix_length());
  if (network.has_ipv4()) {
    e.family = GNR_AF_IPV4;
    const uint32_t be = htonl(network.ipv4());
    std::memcpy(e.addr, &be, 4);
  } else if (network.has_ipv6()) {
    e.family = GNR_AF_IPV6;
    std::memcpy(e.addr, network.ipv6().data(), std::min<size_t>(network.ipv6().size(), sizeof e.addr));
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, e.addr, text, sizeof text) == nullptr) {
      CFGAGENT_LOG(LEVEL_INFO, " GNRPrefixListAddPB2TLV, ipv6  invalid reason : %1", std::strerror(errno));
    }
  }
}

}  // namespace

uint8_t GnrPrefixActionOf(int32_t action) {
  switch (action) {
    case v3::PrefixMsg::PERMIT: return 1;
    case v3::PrefixMsg::DENY: return 2;
    case v3::PrefixMsg::INVALID: return 0;
    default:
      CFGAGENT_LOG(LEVEL_ERROR, "GNRGetPrefixAction: Unexpected type %1", action).tag("errorCode:LCP00905");
      return 0;
  }
}

std::string PrefixListRefusal(const v3::PrefixListMsg& list) {
  const size_t n = static_cast<size_t>(list.prefix_size());
  if (n > GNR_PREFIX_LIST_MAX_ENTRIES)
    return std::to_string(n) + " entries (at most " + std::to_string(GNR_PREFIX_LIST_MAX_ENTRIES) + ")";
  for (int i = 0; i < list.prefix_size(); ++i) {
    const uint32_t length = list.prefix(i).network().prefix_length();
    if (length > MAX_PREFIX_LENGTH_FIELD)
      return "entry " + std::to_string(i) + " has prefix length " + std::to_string(length);
  }
  return "";
}

uint8_t* BuildPrefixListUpdate(const v3::PrefixListMsg& list) {
  const auto n = static_cast<uint16_t>(list.prefix_size());
  const auto length = static_cast<uint16_t>(sizeof(GnrPrefixListHead) + n * sizeof(GnrPrefixListEntry));
  uint8_t* record = NewTlv(GNR_REC_PREFIX_LIST_UPDATE, length);
  auto* head = reinterpret_cast<GnrPrefixListHead*>(record);
  CopyGnrName(head->name, UuidMsgToString(list.id()));
  head->index = htonl(list.index());
  head->numEntries = htons(n);
  auto* entries = reinterpret_cast<GnrPrefixListEntry*>(record + sizeof(GnrPrefixListHead));
  for (uint16_t i = 0; i < n; ++i) WriteEntry(entries[i], list.prefix(i));
  return record;
}

}  // namespace CfgAgent
