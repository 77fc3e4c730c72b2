/*
 * Encodes ARP entries from store messages into Arp Table Update records. Both builders first
 * collect the encodable entries in one list, each marked as added or deleted, and BuildRecords
 * then cuts that list into records of at most GNR_ARP_MAX_ENTRIES. Entries whose address cannot be
 * encoded drop out before the cut, so the counts in a record cover just what it holds. The list
 * must have deletions before additions, since a record tells the two apart by its counts alone.
 */
#include "agents/config/router/gnr_arp_msg.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agents/config/router/gnr_port_msg.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

constexpr size_t IPV6_LEN = 16;
// Room for the longest dotted text, 15 characters, and the terminating zero.
constexpr size_t IPV4_TEXT_LEN = 16;
constexpr size_t IPV6_TEXT_LEN = 46;

// An encoded entry and which side of the record it goes to.
struct SidedEntry {
  GnrArpEntry entry;
  bool added;
};

// Takes the low 48 bits, highest octet first: 0x0123456789ab becomes 01 23 45 67 89 ab. Higher
// bits are cut off by the shifts and the cast.
void PutMac(uint8_t (&to)[6], uint64_t mac) {
  for (int i = 0; i < 6; ++i) to[i] = static_cast<uint8_t>(mac >> (40 - 8 * i));
}

std::string MacText(const uint8_t (&mac)[6]) {
  // Six pairs of digits, five colons and the terminating zero make 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  return text;
}

// Deleted entries first, as the module reads them; each record small
// enough to be an UPDATE's only record.
std::vector<uint8_t*> BuildRecords(uint32_t gnrId, const std::string& lifName, const std::vector<SidedEntry>& entries) {
  std::vector<uint8_t*> records;
  // With 200 entries the first pass takes 174 and the second 26; an empty list never enters the
  // loop and gives no record.
  for (size_t first = 0; first < entries.size(); first += GNR_ARP_MAX_ENTRIES) {
    const size_t n = std::min(GNR_ARP_MAX_ENTRIES, entries.size() - first);
    // A full record is 76 + 174 x 23 = 4078 bytes, well inside 16 bits.
    const auto length = static_cast<uint16_t>(sizeof(GnrArpTableUpdateHead) + n * sizeof(GnrArpEntry));
    uint8_t* record = NewTlv(GNR_REC_ARP_TABLE_UPDATE, length);
    auto* head = reinterpret_cast<GnrArpTableUpdateHead*>(record);
    head->gnrId = htonl(gnrId);
    CopyGnrName(head->lifName, lifName);
    // Counted per record, as the cut can fall between the sides. 170 deletions and 10 additions
    // give one record with 170 deleted and 4 added, then one with 0 and 6.
    uint16_t added = 0;
    auto* slots = reinterpret_cast<GnrArpEntry*>(record + sizeof(GnrArpTableUpdateHead));
    for (size_t i = 0; i < n; ++i) {
      slots[i] = entries[first + i].entry;
      if (entries[first + i].added) ++added;
    }
    head->numAdded = htons(added);
    head->numDeleted = htons(static_cast<uint16_t>(n - added));
    records.push_back(record);
  }
  return records;
}

// The entry of `e` with its MAC when `withMac`; false when its address
// cannot be encoded.
bool Encode(const v3::ArpEntryMsg& e, bool withMac, GnrArpEntry& out, std::string& ipText) {
  // Clearing the entry first zeroes the 12 address bytes IPv4 leaves unused, and the MAC when none
  // is written.
  out = GnrArpEntry{};
  if (!GNRArpConvertIpFromPB(out, e.ip(), ipText)) return false;
  if (withMac && e.has_mac()) PutMac(out.mac, e.mac().mac());
  return true;
}

}  // namespace

bool GNRArpConvertIpFromPB(GnrArpEntry& entry, const v3::IpAddressMsg& ip, std::string& text) {
  if (ip.has_ipv4()) {
    entry.family = GNR_AF_IPV4;
    const uint32_t be = htonl(ip.ipv4());
    std::memcpy(entry.address, &be, sizeof be);
    char buffer[IPV4_TEXT_LEN];
    // The text serves the log lines only: if it fails it is left empty and the entry is still
    // encoded.
    if (inet_ntop(AF_INET, entry.address, buffer, sizeof buffer) == nullptr) {
      CFGAGENT_LOG(LEVEL_INFO, " GNRArpConvertIpFromPB, ipv4 is not valid: %1", std::strerror(errno));
      buffer[0] = '\0';
    }
    text = buffer;
    return true;
  }
  // The exact length matters because the copy below reads IPV6_LEN bytes whatever the string
  // holds.
  if (!ip.has_ipv6() || ip.ipv6().size() != IPV6_LEN) {
    CFGAGENT_LOG(LEVEL_ERROR, " GNRArpConvertIpFromPB, no ipv4 and ipv6 of %1 bytes, entry skipped", ip.ipv6().size())
        .tag("errorCode:LCP00028");
    return false;
  }
  entry.family = GNR_AF_IPV6;
  std::memcpy(entry.address, ip.ipv6().data(), IPV6_LEN);
  char buffer[IPV6_TEXT_LEN];
  if (inet_ntop(AF_INET6, entry.address, buffer, sizeof buffer) == nullptr) {
    CFGAGENT_LOG(LEVEL_INFO, " GNRArpConvertIpFromPB, ipv6 is not valid: %1", std::strerror(errno));
    buffer[0] = '\0';
  }
  text = buffer;
  return true;
}

std::vector<uint8_t*> GNRArpTableUpdatePB2TLV(uint32_t gnrId, const v3::ArpTableConfigMsg& config, bool add) {
  CFGAGENT_LOG(LEVEL_INFO, " GNRArpTableUpdatePB2TLV, Enter: gnrId: %1", gnrId);
  const std::string lifName = UuidMsgToString(config.log_router_port_id());
  CFGAGENT_LOG(LEVEL_INFO, " GNRArpTableUpdatePB2TLV->GnrMsgArpTableUpdatelifName: %1, %2 numEntries: %3 ", lifName,
               add ? "Add" : "Del", config.entry_size());
  std::vector<SidedEntry> entries;
  for (const v3::ArpEntryMsg& e : config.entry()) {
    SidedEntry sided{{}, add};
    std::string ipText;
    // One entry that cannot be encoded does not stop the rest of the table.
    if (!Encode(e, true, sided.entry, ipText)) continue;
    CFGAGENT_LOG(LEVEL_INFO, " GNRArpTableUpdatePB2TLV->GnrMsgArpTableUpdate->GnrArpAddEntry ip: %1 mac: %2", ipText,
                 MacText(sided.entry.mac));
    entries.push_back(sided);
  }
  CFGAGENT_LOG(LEVEL_INFO, " GNRArpTableUpdatePB2TLV, Exit");
  return BuildRecords(gnrId, lifName, entries);
}

std::vector<uint8_t*> GNRArpUpdatePB2TLV(uint32_t gnrId, const UuidMsg& routerPort, const v3::ArpTableConfigMsg& added,
                                         const v3::ArpTableConfigMsg& deleted) {
  CFGAGENT_LOG(LEVEL_INFO, " GNRArpUpdatePB2TLV, Enter: gnrId: %1", gnrId);
  const std::string lifName = UuidMsgToString(routerPort);
  CFGAGENT_LOG(LEVEL_INFO, " GNRArpUpdatePB2TLV->GnrMsgArpTableUpdatelifName: %1, numAdd: %2, numDel: %3 ", lifName,
               added.entry_size(), deleted.entry_size());
  std::vector<SidedEntry> entries;
  // Deletions must be collected before the additions below, or the counts in the record head would
  // assign entries to the wrong side. They are encoded without a MAC.
  for (const v3::ArpEntryMsg& e : deleted.entry()) {
    SidedEntry sided{{}, false};
    std::string ipText;
    if (!Encode(e, false, sided.entry, ipText)) continue;
    CFGAGENT_LOG(LEVEL_INFO, " GNRArpUpdatePB2TLV->GnrMsgArpTableUpdate->GnrArpDelEntry ip: %1 ", ipText);
    entries.push_back(sided);
  }
  for (const v3::ArpEntryMsg& e : added.entry()) {
    SidedEntry sided{{}, true};
    std::string ipText;
    if (!Encode(e, true, sided.entry, ipText)) continue;
    CFGAGENT_LOG(LEVEL_INFO, " GNRArpUpdatePB2TLV->GnrMsgArpTableUpdate->GnrArpAddEntry ip: %1 mac: %2", ipText,
                 MacText(sided.entry.mac));
    entries.push_back(sided);
  }
  CFGAGENT_LOG(LEVEL_INFO, " GNRArpUpdatePB2TLV, Exit");
  return BuildRecords(gnrId, lifName, entries);
}

}  // namespace CfgAgent
