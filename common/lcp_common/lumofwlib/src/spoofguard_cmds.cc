// Spoof-guard commands: bodies and the printing of their replies.
#define LUMOFW_UNIT "LumoFWCmdCheckSpoofGuard"
#include "lumofw/spoofguard_cmds.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"
#include "lumofw/address_list.h"
#include "lumofw/exceptions.h"
#include "lumofw/log.h"

namespace LumoFirewall {

namespace {

constexpr unsigned kOneRecordBody = unsigned(FW_SPOOFGUARD_HEAD_SIZE) + unsigned(FW_ADDR_RECORD_SIZE);

template <class... Args>
void Print(const char* format, Args... args) {
  if (g_lumofw_pretty_printing) g_lumofw_pretty_printing(g_lumofw_pretty_printing_context, format, args...);
}

fw_ether_ MacOf(const CLumoFWAddressEther* mac) {
  fw_ether_ e{};
  if (mac) mac->getAddress(&e);
  return e;
}

}  // namespace

CLumoFWCmdCreateSpoofGuard::CLumoFWCmdCreateSpoofGuard(marrow_port_* port, CLumoFWAddress* addresses,
                                                       CLumoFWAddressEther* mac)
    : CLumoFWCmd(port), m_addresses(addresses), m_mac(mac) {
  const int type = m_addresses ? m_addresses->getType() : -1;
  if (type != kObjAddressList && type != FW_ADDR_ADDRSET) {
    throw CUnsupportedException(FW_STATUS_NOT_SUPPORTED, ("unsupported address type " + std::to_string(type)).c_str());
  }
}

unsigned CLumoFWCmdCreateSpoofGuard::getMsgSize() const {
  return std::max(kOneRecordBody, FW_SPOOFGUARD_HEAD_SIZE + m_addresses->getMsgSize());
}

std::string CLumoFWCmdCreateSpoofGuard::toString() const {
  return "create spoofguard with " + m_addresses->toString() + " and " + (m_mac ? m_mac->toString() : "");
}

bool CLumoFWCmdCreateSpoofGuard::writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) {
  const unsigned size = getMsgSize();
  if (body == nullptr || room < size) return false;
  auto* bytes = static_cast<uint8_t*>(body);
  std::memset(bytes, 0, size);
  unsigned records = 0;
  if (!m_addresses->toMessage(bytes + FW_SPOOFGUARD_HEAD_SIZE, room - FW_SPOOFGUARD_HEAD_SIZE, &records)) return false;
  fw_spoofguard_head_ head{};
  head.mac = MacOf(m_mac.get());
  head.count = records / FW_ADDR_RECORD_SIZE;
  WriteAt(bytes, head);
  if (written) *written = size;
  return true;
}

void CLumoFWCmdDeleteSpoofGuard::fill(uint8_t* body) const { WriteAt(body, MacOf(m_mac.get())); }

unsigned CLumoFWCmdCheckSpoofGuard::Records(const void* reply) {
  return std::min(ReadAt<fw_spoofguard_head_>(reply).count, unsigned(FW_SPOOFGUARD_RECORDS_MAX));
}

void CLumoFWCmdCheckSpoofGuard::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < m_size) return;
  const auto* bytes = static_cast<const uint8_t*>(reply);
  const auto head = ReadAt<fw_spoofguard_head_>(bytes);
  const unsigned n = Records(reply);
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  Print((head.flags & 1) ? "enabled : " : "disabled : ");
  // One guard address shares the line with the MAC; a list takes a line each.
  const unsigned shown = n <= 1 ? 1 : n;
  for (unsigned i = 0; i < shown; ++i) {
    const auto* record = reinterpret_cast<const FWAddress_*>(bytes + FW_SPOOFGUARD_HEAD_SIZE + size_t(i) * FW_ADDR_RECORD_SIZE);
    char text[128];
    const FWStatus_t st = FW_GetAddressString(record, 1, text, sizeof text);
    if (st != FW_STATUS_OK && n <= 1) {
      LUMOFW_LOG(kLogError, "Failed to parse ip address: %s\n\n", FW_StatusToString(st));
    } else if (st != FW_STATUS_OK) {
      LUMOFW_LOG(kLogError, "Failed to parse %u ip address: %s\n\n", i, FW_StatusToString(st));
    } else {
      Print(n <= 1 ? "%s, " : "%s\n", text);
    }
  }
  const fw_ether_& m = head.mac;
  Print("MAC = %02x:%02x:%02x:%02x:%02x:%02x\n", m.octet[0], m.octet[1], m.octet[2], m.octet[3], m.octet[4],
        m.octet[5]);
}

void CLumoFWCmdGetSpoofGuardStat::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < m_size) return;
  const auto s = ReadAt<FWSpoofGuardStat_>(reply);
  using ull = unsigned long long;
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  Print("l2 drop count     : %llu\n", ull(s.l2Drops));
  Print("l3 drop count     : %llu\n", ull(s.l3Drops));
  Print("invalid arp count : %llu\n", ull(s.invalidArp));
  Print("unknown arp count : %llu\n", ull(s.unknownArp));
  Print("bad MAC arp count : %llu\n", ull(s.badMacArp));
  Print("bad IP arp count  : %llu\n", ull(s.badIpArp));
  Print("good arp count    : %llu\n", ull(s.goodArp));
}

}  // namespace LumoFirewall
