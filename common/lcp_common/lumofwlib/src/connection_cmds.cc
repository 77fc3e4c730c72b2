// Connection commands: their bodies and the printing of their replies.
#define LUMOFW_UNIT "LumoFWCmdGetConnectionStat"
#include "lumofw/connection_cmds.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <endian.h>

#include "bytes.h"
#include "lumofw/exceptions.h"
#include "lumofw/log.h"

namespace LumoFirewall {

namespace {

// The fields of the module's 260-byte flow record that are printed here:
//   3 state id (network) | 79 start (s) | 89 protocol | 90 family
//   | 91 ethertype (network) | 105 packets x2 | 121 bytes x2 | 154 addresses:
//   IPv4  154 src | 158 dst | 166 ALG (12) | 182 sport | 184 dport
//   IPv6  154 src | 170 dst | 218 ALG (12) | 234 sport | 236 dport
// ALG: 0 data u64 (network) | 8 type | 9 kind | 10 port (network)
struct fw_flow_alg_ {
  uint64_t data;
  uint8_t type;
  uint8_t kind;
  uint16_t port;
} LUMOFW_PACKED;

struct fw_flow_record_ {
  uint8_t head[3];
  uint64_t stateId;
  uint8_t pad11[68];
  uint32_t start;
  uint8_t pad83[6];
  uint8_t protocol;
  uint8_t family;
  uint16_t ethertype;
  uint8_t pad93[12];
  uint64_t packets[2];
  uint64_t bytes[2];
  uint8_t pad137[17];
  union {
    struct {
      uint8_t src[4];
      uint8_t dst[4];
      uint8_t pad8[4];
      fw_flow_alg_ alg;
      uint8_t pad24[4];
      uint16_t sport;
      uint16_t dport;
      uint8_t rest[74];
    } LUMOFW_PACKED v4;
    struct {
      uint8_t src[16];
      uint8_t dst[16];
      uint8_t pad32[32];
      fw_flow_alg_ alg;
      uint8_t pad76[4];
      uint16_t sport;
      uint16_t dport;
      uint8_t rest[22];
    } LUMOFW_PACKED v6;
  } u;
} LUMOFW_PACKED;

static_assert(sizeof(fw_flow_record_) == FW_FLOW_RECORD_SIZE && offsetof(fw_flow_record_, start) == 79 &&
              offsetof(fw_flow_record_, packets) == 105 && offsetof(fw_flow_record_, u) == 154);

enum : uint8_t { kFamilyV4 = 2, kFamilyV6 = 10, kFamilyV6Alt = 28, kAlgCtrl = 1, kAlgData = 2 };
enum : uint8_t { kProtoIcmp = 1, kProtoTcp = 6, kProtoUdp = 17, kProtoIcmp6 = 58 };

struct fw_conn_stat_head_ {
  uint8_t flags;
  uint8_t zero1[3];
  uint64_t firstStateId;
  uint32_t asked;
  uint32_t returned;
  uint32_t totals[2];
  uint32_t size;
} LUMOFW_PACKED;
static_assert(sizeof(fw_conn_stat_head_) == FW_CONN_STAT_HEAD_SIZE);

struct fw_conn_count_head_ {
  uint32_t count;
  uint32_t zero4;
} LUMOFW_PACKED;

template <class... Args>
void Print(const char* format, Args... args) {
  if (g_lumofw_pretty_printing) g_lumofw_pretty_printing(g_lumofw_pretty_printing_context, format, args...);
}

std::string AlgText(const fw_flow_alg_& alg) {
  static const char* const kTypes[] = {"??", "FTP", "ORACLE", "SUNRPC", "DCERPC", "TFTP"};
  const char* type = alg.type < std::size(kTypes) ? kTypes[alg.type] : "??";
  char text[40] = "";
  if (alg.kind == kAlgCtrl) {
    std::snprintf(text, sizeof text, " alg %s(%s) %d", "ctrl", type, int(ntohs(alg.port)));
  } else if (alg.kind == kAlgData) {
    std::snprintf(text, sizeof text, " alg %s(%s) %d %llx", "data", type, int(ntohs(alg.port)),
                  static_cast<unsigned long long>(be64toh(alg.data)));
  }
  return text;
}

struct FlowTexts {
  char src[INET6_ADDRSTRLEN] = "";
  char dst[INET6_ADDRSTRLEN] = "";
  std::string alg;
  unsigned sport = 0, dport = 0;
};

FlowTexts TextsOf(const fw_flow_record_& r, unsigned index) {
  FlowTexts t;
  const bool tcp = r.protocol == kProtoTcp;
  if (r.family == kFamilyV4) {
    inet_ntop(AF_INET, r.u.v4.src, t.src, sizeof t.src);
    inet_ntop(AF_INET, r.u.v4.dst, t.dst, sizeof t.dst);
    t.sport = ntohs(r.u.v4.sport);
    t.dport = ntohs(r.u.v4.dport);
    if (tcp) t.alg = AlgText(r.u.v4.alg);
  } else if (r.family == kFamilyV6 || r.family == kFamilyV6Alt) {
    inet_ntop(AF_INET6, r.u.v6.src, t.src, sizeof t.src);
    inet_ntop(AF_INET6, r.u.v6.dst, t.dst, sizeof t.dst);
    t.sport = ntohs(r.u.v6.sport);
    t.dport = ntohs(r.u.v6.dport);
    if (tcp) t.alg = AlgText(r.u.v6.alg);
  } else {
    LUMOFW_LOG(kLogWarning, "unknown address family for %d flow record: %d\n\n", int(index), int(r.family));
  }
  return t;
}

void PrintFlow(const fw_flow_record_& r, unsigned index) {
  using ull = unsigned long long;
  const time_t start = r.start;
  struct tm tm {};
  gmtime_r(&start, &tm);
  Print("%04d-%02d-%02dT%02d:%02d:%02dZ 0x%016llx af %-2u ethertype 0x%04x proto ", tm.tm_year + 1900, tm.tm_mon + 1,
        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ull(be64toh(r.stateId)), unsigned(r.family),
        unsigned(ntohs(r.ethertype)));
  const FlowTexts t = TextsOf(r, index);
  switch (r.protocol) {
    case kProtoTcp:
      Print("tcp   %s:%d -> %s:%d %s", t.src, int(t.sport), t.dst, int(t.dport), t.alg.c_str());
      break;
    case kProtoUdp:
      Print("udp   %s:%d -> %s:%d %s", t.src, int(t.sport), t.dst, int(t.dport), "");
      break;
    case kProtoIcmp:
      Print("icmp  %s -> %s", t.src, t.dst);
      break;
    case kProtoIcmp6:
      Print("icmp6 %s -> %s", t.src, t.dst);
      break;
    default:
      Print("%-5d %s -> %s", int(r.protocol), t.src, t.dst);
  }
  Print(" %llx %llx %llx %llx\n", ull(r.bytes[0]), ull(r.bytes[1]), ull(r.packets[0]), ull(r.packets[1]));
}

}  // namespace

bool CLumoFWConnectionCmd::writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) {
  const unsigned size = getMsgSize();
  if (body == nullptr || room < size) return false;
  auto* bytes = static_cast<uint8_t*>(body);
  std::memset(bytes, 0, size);
  if (!fill(bytes, room)) return false;
  if (written) *written = size;
  return true;
}

void CLumoFWCmdGetConnectionCount::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < getMsgSize()) return;
  PrettyPrint("connection count : %d\n", int(ReadAt<uint32_t>(static_cast<const uint8_t*>(reply) + 4)));
}

CLumoFWCmdGetConnectionStat::CLumoFWCmdGetConnectionStat(marrow_port_* port, FWConnFilter_*, unsigned count,
                                                         unsigned long firstStateId)
    : CLumoFWConnectionCmd(port, kCmdGetConnectionStat), m_count(count), m_first(firstStateId) {
  if (1ull * FW_FLOW_RECORD_SIZE * count + FW_CONN_STAT_HEAD_SIZE > 0xffffffffull) {
    throw CIntegerOverflowException("number of connections", long(count));
  }
  LUMOFW_DEBUG(kLogCmd, 0, "Get connection starting from 0x%016llx\n", static_cast<unsigned long long>(m_first));
}

std::string CLumoFWCmdGetConnectionStat::toString() const {
  std::string out = "describe connection stat " + marrowportToString("of");
  if (m_first != 0) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(m_first));
    out += std::string(" from ") + text;
  }
  return out;
}

bool CLumoFWCmdGetConnectionStat::fill(uint8_t* body, unsigned) {
  fw_conn_stat_head_ head{};
  head.flags = 1;
  head.firstStateId = htobe64(m_first);
  head.asked = m_count;
  head.size = getMsgSize();
  WriteAt(body, head);
  LUMOFW_DEBUG(kLogCmd, 0, "Fetching connection from 0x%016llx\n", static_cast<unsigned long long>(m_first));
  return true;
}

unsigned CLumoFWCmdGetConnectionStat::returned(const void* reply, unsigned length) const {
  if (reply == nullptr || length < FW_CONN_STAT_HEAD_SIZE) return 0;
  const unsigned claimed = ReadAt<fw_conn_stat_head_>(reply).returned;
  const unsigned fit = (length - FW_CONN_STAT_HEAD_SIZE) / FW_FLOW_RECORD_SIZE;
  return std::min({claimed, m_count, fit});
}

void CLumoFWCmdGetConnectionStat::checkCmdReply(const void* reply, unsigned length) {
  const unsigned n = returned(reply, length);
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  if (g_lumofw_pretty_printing == nullptr) return;
  LUMOFW_DEBUG(kLogCmd, 0, "connection count : %d\n\n", int(n));
  if (n == 0) return;
  const auto* records = static_cast<const uint8_t*>(reply) + FW_CONN_STAT_HEAD_SIZE;
  for (unsigned i = 0; i < n; ++i) PrintFlow(ReadAt<fw_flow_record_>(records + size_t(i) * FW_FLOW_RECORD_SIZE), i);
}

CLumoFWCmdSetConnectionByList::CLumoFWCmdSetConnectionByList(marrow_port_* port, unsigned count,
                                                             const FWConnection_* records)
    : CLumoFWConnectionCmd(port, kCmdSetConnectionByList) {
  if (1ull * FW_CONN_RECORD_SIZE * count > 0xffffffffull) {
    throw CIntegerOverflowException("number of connections", long(count));
  }
  m_list = std::make_unique<CLumoFWConnectionList>();
  for (unsigned i = 0; records != nullptr && i < count; ++i) m_list->addConnection(new FWConnection_(records[i]));
}

CLumoFWCmdSetConnectionByList::CLumoFWCmdSetConnectionByList(marrow_port_* port, CLumoFWConnectionList* list)
    : CLumoFWConnectionCmd(port, kCmdSetConnectionByList),
      m_list(list ? list : new CLumoFWConnectionList()) {}

std::string CLumoFWCmdSetConnectionByList::toString() const {
  return "set connection " + marrowportToString("of") + " with " + m_list->toString();
}

bool CLumoFWCmdSetConnectionByList::fill(uint8_t* body, unsigned room) {
  fw_conn_count_head_ head{m_list->count(), 0};
  WriteAt(body, head);
  unsigned written = 0;
  return m_list->toMessage(body + FW_CONN_LIST_HEAD_SIZE, room - FW_CONN_LIST_HEAD_SIZE, &written);
}

bool CLumoFWCmdClearAllConnection::fill(uint8_t*, unsigned) {
#undef LUMOFW_UNIT
#define LUMOFW_UNIT "LumoFWCmdClearAllConnection"
  LUMOFW_DEBUG(kLogCmd, 0, "Clearing all connection\n");
  return true;
}

void CLumoFWCmdClearAllConnection::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < getMsgSize()) return;
  PrettyPrint("Cleared connection count : %u\n", ReadAt<uint32_t>(reply));
}

CLumoFWCmdSetConnectionByFilter::CLumoFWCmdSetConnectionByFilter(marrow_port_* port, const FWConnFilter_* filter)
    : CLumoFWConnectionCmd(port, kCmdSetConnectionByFilter) {
  if (filter) m_filter = *filter;
}

bool CLumoFWCmdSetConnectionByFilter::fill(uint8_t* body, unsigned) {
  WriteAt(body, m_filter);
  return true;
}

std::string CLumoFWCmdGetConnectionDPIInfo::toString() const {
  std::string out = "get connection dpi info of { ";
  for (size_t i = 0; i < m_ids.size(); ++i) out += (i ? ", " : "") + std::to_string(m_ids[i]);
  return out;
}

bool CLumoFWCmdGetConnectionDPIInfo::addStateID(unsigned long id) {
  if (m_ids.size() > FW_DPI_IDS_MAX) return false;
  m_ids.push_back(id);
  return true;
}

bool CLumoFWCmdGetConnectionDPIInfo::addStateID(const unsigned long* ids, unsigned n) {
  if (n > FW_DPI_IDS_MAX || (n && ids == nullptr)) return false;
  m_ids.insert(m_ids.end(), ids, ids + n);
  return true;
}

bool CLumoFWCmdGetConnectionDPIInfo::fill(uint8_t* body, unsigned) {
  fw_conn_count_head_ head{unsigned(m_ids.size()), 0};
  WriteAt(body, head);
  for (size_t i = 0; i < m_ids.size(); ++i) {
    FWConnDPISlot_ slot{};
    slot.stateId = m_ids[i];
    WriteAt(body + FW_CONN_LIST_HEAD_SIZE + i * FW_DPI_SLOT_SIZE, slot);
  }
  return true;
}

void CLumoFWCmdGetConnectionDPIInfo::checkCmdReply(const void* reply, unsigned length) {
#undef LUMOFW_UNIT
#define LUMOFW_UNIT "LumoFWCmdGetConnectionDPIInfo"
  if (reply == nullptr || length < FW_CONN_LIST_HEAD_SIZE) return;
  LUMOFW_DEBUG(kLogMisc, 0, "responded state count : %d\n", int(ReadAt<uint32_t>(static_cast<const uint8_t*>(reply) + 4)));
}

}  // namespace LumoFirewall
