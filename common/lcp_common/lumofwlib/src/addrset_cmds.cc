// Address-set commands: bodies and the reading of their replies.
#define LUMOFW_UNIT "LumoFWCmdAddrSet"
#include "lumofw/addrset_cmds.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "bytes.h"
#include "lumofw/exceptions.h"
#include "lumofw/log.h"
#include "lumofw/util.h"

namespace LumoFirewall {

FWAddrSetID_t AddrSetName(const char* name) {
  if (name == nullptr) throw CIDTooLongException("");
  if (strlen(name) > FW_ADDRSET_NAME_MAX) throw CIDTooLongException(name);
  FWAddrSetID_t id{};
  std::memcpy(id.name, name, strlen(name));
  return id;
}

std::string NameText(const FWAddrSetID_t& id) { return std::string(id.name, strnlen(id.name, sizeof id.name)); }

namespace {

std::string TimeText(uint64_t bootSeconds) {
  const time_t t = time_t(bootsec2time(long(bootSeconds)));
  struct tm local {};
  localtime_r(&t, &local);
  char text[80];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

void CheckSetType(FWAddrSetType_t type) {
  if (type > FW_ADDRSET_TYPE_MAX) throw CInvalidAddrSetTypeException(int(type));
}

// The head of the two queries over all sets of a type.
void FillSetList(uint8_t* body, FWAddrSetType_t type, unsigned count, unsigned start) {
  fw_addrset_list_body_ b{};
  b.type = uint8_t(type & 0x0F);
  b.count = count;
  b.start = start;
  WriteAt(body, b);
}

}  // namespace

// ---- Create ----

CLumoFWCmdCreateAddrSet::CLumoFWCmdCreateAddrSet(marrow_port_* port, FWAddrSetID_t name, FWAddrSetType_t type,
                                                 CLumoFWAddressList* list)
    : CLumoFWCmd(port), m_name(name), m_type(type), m_list(list ? list : new CLumoFWAddressList(false)) {}

CLumoFWCmdCreateAddrSet::CLumoFWCmdCreateAddrSet(marrow_port_* port, FWAddrSetID_t name, FWAddrSetType_t type)
    : CLumoFWCmdCreateAddrSet(port, name, type, nullptr) {}

CLumoFWCmdCreateAddrSet::CLumoFWCmdCreateAddrSet(marrow_port_* port, const char* name, FWAddrSetType_t type,
                                                 CLumoFWAddressList* list)
    : CLumoFWCmdCreateAddrSet(port, AddrSetName(name), type, list) {}

CLumoFWCmdCreateAddrSet::CLumoFWCmdCreateAddrSet(marrow_port_* port, const char* name, FWAddrSetType_t type)
    : CLumoFWCmdCreateAddrSet(port, AddrSetName(name), type, nullptr) {}

unsigned CLumoFWCmdCreateAddrSet::getMsgSize() const { return unsigned(sizeof(fw_create_addrset_body_)) + m_list->getMsgSize(); }

std::string CLumoFWCmdCreateAddrSet::toString() const {
  return "create addrset " + NameText(m_name) + marrowportToString("for") + " with " + m_list->toString();
}

bool CLumoFWCmdCreateAddrSet::writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) {
  const unsigned size = getMsgSize();
  if (body == nullptr || room < size) return false;
  auto* bytes = static_cast<uint8_t*>(body);
  std::memset(bytes, 0, size);
  const unsigned records = m_list->getMsgSize();
  fw_create_addrset_body_ head{};
  head.name = m_name;
  head.count = records / FW_ADDR_RECORD_SIZE;
  head.kind = 1;
  head.size = records;
  head.flags = uint8_t(0x03 | (m_list->hasIPv6() ? 0x08 : 0));
  WriteAt(bytes, head);
  unsigned listWritten = 0;
  if (records > 0 && !m_list->toMessage(bytes + sizeof head, room - unsigned(sizeof head), &listWritten)) return false;
  if (written) *written = unsigned(sizeof head) + listWritten;
  return true;
}

void CLumoFWCmdCreateAddrSet::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < sizeof(fw_create_addrset_body_)) return;
  const auto head = ReadAt<fw_create_addrset_body_>(reply);
  if ((head.flags & 0x03) == 0x03) {
    std::memset(m_txn, 0, sizeof m_txn);
    return;
  }
  LUMOFW_DEBUG(kLogCmd, 0, "transaction id: 0x%08x, 0x%08x, 0x%08x, 0x%08x\n", head.txn[0], head.txn[1], head.txn[2],
               head.txn[3]);
  std::memcpy(m_txn, head.txn, sizeof m_txn);
}

bool CLumoFWCmdCreateAddrSet::addAddress(const FWAddress_* records, unsigned int count) {
  for (unsigned i = 0; i < count; ++i) {
    std::unique_ptr<CLumoFWAddress> a(CLumoFWAddressFactory::newFromMsgBuf(&records[i]));
    if (m_list->addAddress(a.get())) a.release();
  }
  return true;
}

// ---- Fixed bodies ----

void CLumoFWCmdDestroyAddrSet::fill(uint8_t* body) const { WriteAt(body, m_name); }
void CLumoFWCmdClearAddrSet::fill(uint8_t* body) const { WriteAt(body, m_name); }
void CLumoFWCmdGetAddrSetTypeAndSize::fill(uint8_t* body) const { WriteAt(body, m_name); }
void CLumoFWCmdGetAddrSetInfo::fill(uint8_t* body) const { WriteAt(body, m_name); }

void CLumoFWCmdGetAddrSetTypeAndSize::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < sizeof(fw_addrset_type_size_body_)) return;
  const auto r = ReadAt<fw_addrset_type_size_body_>(reply);
  PrettyPrint("addrset type : %d\n", int(r.type));
  PrettyPrint("addrset elements count : %d\n", int(r.count));
  PrettyPrint("addrset serialize size : %d\n", int(r.size));
}

void CLumoFWCmdGetAddrSetInfo::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < sizeof(fw_addrset_info_body_)) return;
  const auto r = ReadAt<fw_addrset_info_body_>(reply);
  PrettyPrint("address count    : %u\n", unsigned(r.count));
  PrettyPrint("generation number: %llu\n", (unsigned long long)r.generation);
  PrettyPrint("realization time : %s\n", TimeText(r.realization).c_str());
}

CLumoFWCmdGetAddrSetCount::CLumoFWCmdGetAddrSetCount(marrow_port_* port, FWAddrSetType_t type)
    : CLumoFWFixedCmd(port, kCmdGetAddrSetCount, sizeof(fw_addrset_count_body_)), m_setType(type) {
  CheckSetType(type);
}

void CLumoFWCmdGetAddrSetCount::fill(uint8_t* body) const { body[0] = uint8_t(m_setType & 0x0F); }

void CLumoFWCmdGetAddrSetCount::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < sizeof(fw_addrset_count_body_)) return;
  PrettyPrint("addrset count : %d\n", int(ReadAt<fw_addrset_count_body_>(reply).count));
}

void CLumoFWCmdGetSharedAddrSet::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < 1) return;
  PrettyPrint("shared addrset: %s\n", (*static_cast<const uint8_t*>(reply) & 1) ? "enabled" : "disabled");
}

void CLumoFWCmdSetAddrSetCfg::fill(uint8_t* body) const {
  fw_addrset_cfg_body_ b{};
  b.operation = m_cfg.operation;
  b.name = m_cfg.name;
  b.family = uint16_t(m_cfg.family);
  std::memcpy(b.entry, m_cfg.address, sizeof m_cfg.address);
  b.result1 = m_cfg.result1;
  b.result2 = m_cfg.result2;
  WriteAt(body, b);
}

void CLumoFWCmdSetAddrSetCfg::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < sizeof(fw_addrset_cfg_body_)) return;
  const auto r = ReadAt<fw_addrset_cfg_body_>(reply);
  if (m_cfg.operation == 4) {
    const char* kif = r.result1 ? "enabled" : "disabled";
    const char* table = r.result2 == 0 ? "unset" : r.result2 == 1 ? "enabled" : "disabled";
    if (m_cfg.name.name[0] != '\0') PrettyPrint("kif stats = %s, table stats = %s", kif, table);
    else PrettyPrint("kif stats = %s\n", kif);
  } else if (m_cfg.operation == 5 || m_cfg.operation == 6) {
    PrettyPrint("kentry valid field changed from 0x%x to 0x%x\n", unsigned(r.result1), unsigned(r.result2));
  }
}

// ---- List-shaped queries ----

CLumoFWListCmd::CLumoFWListCmd(marrow_port_* port, int command, unsigned head, unsigned entry, unsigned count,
                               unsigned start, const char* overflowText)
    : CLumoFWFixedCmd(port, command, 0), m_head(head), m_entry(entry), m_count(count), m_start(start) {
  const uint64_t size = uint64_t(head) + uint64_t(entry) * count;
  if (uint64_t(entry) * count > UINT32_MAX || size > UINT32_MAX - LUMO_CMD_HDR_SIZE) {
    throw CIntegerOverflowException(overflowText, long(count));
  }
  m_size = unsigned(size);
  m_returnedAt = head - 4;
}

unsigned CLumoFWListCmd::returned(const void* reply) const {
  // The module's count is its word: never more entries than were asked for.
  return std::min(ReadAt<uint32_t>(static_cast<const uint8_t*>(reply) + m_returnedAt), m_count);
}

CLumoFWCmdGetAddressOfAddrSet::CLumoFWCmdGetAddressOfAddrSet(marrow_port_* port, FWAddrSetID_t name, unsigned count,
                                                             unsigned start)
    : CLumoFWListCmd(port, kCmdGetAddressOfAddrSet, sizeof(fw_addrset_addresses_body_), FW_ADDR_RECORD_SIZE, count,
                     start, "invalid number of addresses"),
      m_name(name) {
  m_returnedAt = offsetof(fw_addrset_addresses_body_, returned);
}

void CLumoFWCmdGetAddressOfAddrSet::fill(uint8_t* body) const {
  fw_addrset_addresses_body_ b{};
  b.name = m_name;
  b.one = 1;
  b.count = m_count;
  b.start = m_start;
  WriteAt(body, b);
}

namespace {

// Prints each address of a reply; one that cannot be rendered is skipped.
void PrintAddresses(const uint8_t* entries, unsigned n, unsigned stride, bool withValid) {
  for (unsigned i = 0; i < n; ++i) {
    const uint8_t* e = entries + size_t(i) * stride;
    char text[512];
    const FWStatus_t st = FW_GetAddressString(reinterpret_cast<const FWAddress_*>(e), 1, text, sizeof text);
    if (st != FW_STATUS_OK) {
      LUMOFW_DEBUG(kLogCmd, 0, "failed to convert address #%d: %d\n", int(i), int(st));
      continue;
    }
    if (withValid) PrettyPrint("%s  dlb_valid_cnt = 0x%02x\n", text, unsigned(e[FW_ADDR_RECORD_SIZE]));
    else PrettyPrint("%s\n", text);
  }
}

}  // namespace

void CLumoFWCmdGetAddressOfAddrSet::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < m_size) return;
  const auto r = ReadAt<fw_addrset_addresses_body_>(reply);
  const unsigned n = returned(reply);
  LUMOFW_DEBUG(kLogCmd, 0, "retrieved %d addresses of addrset %s\n", int(n), NameText(m_name).c_str());
  PrettyPrint("# generation number: %llu\n", (unsigned long long)r.generation);
  PrettyPrint("# realization time : %s\n", TimeText(r.realization).c_str());
  PrintAddresses(static_cast<const uint8_t*>(reply) + m_head, n, m_entry, false);
}

CLumoFWCmdGetAddrValidOfAddrSet::CLumoFWCmdGetAddrValidOfAddrSet(marrow_port_* port, FWAddrSetID_t name,
                                                                 unsigned count, unsigned start)
    : CLumoFWListCmd(port, kCmdGetAddrValidOfAddrSet, sizeof(fw_addrset_valid_body_), FW_ADDR_RECORD_SIZE + 1, count,
                     start, "invalid number of addresses"),
      m_name(name) {}

void CLumoFWCmdGetAddrValidOfAddrSet::fill(uint8_t* body) const {
  fw_addrset_valid_body_ b{};
  b.name = m_name;
  b.count = m_count;
  b.start = m_start;
  WriteAt(body, b);
}

void CLumoFWCmdGetAddrValidOfAddrSet::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < m_size) return;
  const unsigned n = returned(reply);
  LUMOFW_DEBUG(kLogCmd, 0, "retrieved %d addresses of addrset %s\n", int(n), NameText(m_name).c_str());
  PrintAddresses(static_cast<const uint8_t*>(reply) + m_head, n, m_entry, true);
}

CLumoFWCmdGetAddressStatOfAddrSet::CLumoFWCmdGetAddressStatOfAddrSet(marrow_port_* port, FWAddrSetID_t name,
                                                                     unsigned count, unsigned start, unsigned option)
    : CLumoFWListCmd(port, kCmdGetAddressStatOfAddrSet, sizeof(fw_addrset_stat_body_), 80, count, start,
                     "invalid number of addresses"),
      m_name(name),
      m_option(option) {}

void CLumoFWCmdGetAddressStatOfAddrSet::fill(uint8_t* body) const {
  fw_addrset_stat_body_ b{};
  b.name = m_name;
  b.count = m_count;
  b.start = m_start;
  b.option = m_option;
  WriteAt(body, b);
}

void CLumoFWCmdGetAddressStatOfAddrSet::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < m_size) return;
  LUMOFW_DEBUG(kLogCmd, 0, "retrieved %d stats of addrset %s\n", int(returned(reply)), NameText(m_name).c_str());
}

CLumoFWCmdGetAddrSetList::CLumoFWCmdGetAddrSetList(marrow_port_* port, FWAddrSetType_t type, unsigned count,
                                                   unsigned start)
    : CLumoFWListCmd(port, kCmdGetAddrSetList, sizeof(fw_addrset_list_body_), sizeof(FWAddrSetID_t), count, start,
                     "invalid number of addrset id to retrieve"),
      m_setType(type) {
  CheckSetType(type);
}

void CLumoFWCmdGetAddrSetList::fill(uint8_t* body) const { FillSetList(body, m_setType, m_count, m_start); }

void CLumoFWCmdGetAddrSetList::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < m_size) return;
  const unsigned n = returned(reply);
  LUMOFW_DEBUG(kLogCmd, 0, "retrieved %d addrsets\n", int(n));
  const auto* names = static_cast<const uint8_t*>(reply) + m_head;
  for (unsigned i = 0; i < n; ++i) {
    PrettyPrint("%s\n", NameText(ReadAt<FWAddrSetID_t>(names + size_t(i) * m_entry)).c_str());
  }
}

CLumoFWCmdGetAddrSetStatList::CLumoFWCmdGetAddrSetStatList(marrow_port_* port, FWAddrSetType_t type, unsigned count,
                                                           unsigned start)
    : CLumoFWListCmd(port, kCmdGetAddrSetStatList, sizeof(fw_addrset_list_body_), sizeof(FWAddrSetStat_), count,
                     start, "invalid number of addrset stat to retrieve"),
      m_setType(type) {
  CheckSetType(type);
}

void CLumoFWCmdGetAddrSetStatList::fill(uint8_t* body) const { FillSetList(body, m_setType, m_count, m_start); }

void CLumoFWCmdGetAddrSetStatList::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < m_size) return;
  const unsigned n = returned(reply);
  const auto* records = static_cast<const uint8_t*>(reply) + m_head;
  for (unsigned i = 0; i < n; ++i) {
    const auto s = ReadAt<FWAddrSetStat_>(records + size_t(i) * m_entry);
    using ull = unsigned long long;
    PrettyPrint("addrset %s:\n", NameText(s.name).c_str());
    PrettyPrint("    in + pass  : packets = %-16llu  bytes = %-16llu\n", ull(s.inPassPackets), ull(s.inPassBytes));
    PrettyPrint("    in + drop  : packets = %-16llu  bytes = %-16llu\n", ull(s.inDropPackets), ull(s.inDropBytes));
    PrettyPrint("    out + pass : packets = %-16llu  bytes = %-16llu\n", ull(s.outPassPackets), ull(s.outPassBytes));
    PrettyPrint("    out + drop : packets = %-16llu  bytes = %-16llu\n", ull(s.outDropPackets), ull(s.outDropBytes));
    PrettyPrint("    match = %-16llu  no_match = %-16llu  uptime = %-16llu\n", ull(s.match), ull(s.noMatch),
                ull(s.uptime));
  }
}

}  // namespace LumoFirewall
