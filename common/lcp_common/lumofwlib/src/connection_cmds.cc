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

// The flow records come as FWFlowRecord_ (fw_records.h); the state id,
// the ethertype and the ALG block's control id and port are in network order.
enum : uint8_t { kFamilyV4 = 2, kFamilyV6 = 10, kFamilyV6Alt = 28, kAlgCtrl = 1, kAlgData = 2 };
// IP protocol numbers as they stand in the IP header. PrintFlow names these four and prints others
// by number.
enum : uint8_t { kProtoIcmp = 1, kProtoTcp = 6, kProtoUdp = 17, kProtoIcmp6 = 58 };

// The same head starts the request and the reply. Packing matters: firstStateId sits at offset 4,
// where normal 8-byte alignment would insert padding and move all later fields.
struct fw_conn_stat_head_ {
  uint8_t flags;
  uint8_t zero1[3];
  uint64_t firstStateId;
  uint32_t asked;
  uint32_t returned;
  uint32_t totals[2];
  uint32_t size;
} LUMOFW_PACKED;
// The fields add up to 4 + 8 + 4 + 4 + 8 + 4 = 32 bytes; a changed field that alters the sum stops
// the build here.
static_assert(sizeof(fw_conn_stat_head_) == FW_CONN_STAT_HEAD_SIZE);

// The records after this head are placed at FW_CONN_LIST_HEAD_SIZE, so its size has to agree with
// that constant.
struct fw_conn_count_head_ {
  uint32_t count;
  uint32_t zero4;
} LUMOFW_PACKED;

// Takes no lock itself: the caller must hold g_lumofw_pretty_printing_mutex, as
// CLumoFWCmdGetConnectionStat::checkCmdReply does. Arguments go on unconverted, hence the explicit
// casts to the format's types at the calls.
template <class... Args>
void Print(const char* format, Args... args) {
  if (g_lumofw_pretty_printing) g_lumofw_pretty_printing(g_lumofw_pretty_printing_context, format, args...);
}

// Gives an empty string for flows that are neither control nor data. Type 1 with a control flow on
// port 21 gives " alg ctrl(FTP) 21"; a data flow adds the id of its control connection in hex.
std::string AlgText(const FWFlowAlg_& alg) {
  static const char* const kTypes[] = {"??", "FTP", "ORACLE", "SUNRPC", "DCERPC", "TFTP"};
  // A type beyond the table gets the same text as type 0 instead of an index past its end.
  const char* type = alg.type < std::size(kTypes) ? kTypes[alg.type] : "??";
  char text[40] = "";
  if (alg.flowType == kAlgCtrl) {
    std::snprintf(text, sizeof text, " alg %s(%s) %d", "ctrl", type, int(ntohs(alg.port)));
  } else if (alg.flowType == kAlgData) {
    std::snprintf(text, sizeof text, " alg %s(%s) %d %llx", "data", type, int(ntohs(alg.port)),
                  static_cast<unsigned long long>(be64toh(alg.controlId)));
  }
  return text;
}

// The buffers are sized for IPv6 and so hold IPv4 texts too. The defaults are what gets printed
// when the family is unknown.
struct FlowTexts {
  char src[INET6_ADDRSTRLEN] = "";
  char dst[INET6_ADDRSTRLEN] = "";
  std::string alg;
  unsigned sport = 0, dport = 0;
};

FlowTexts TextsOf(const FWFlowRecord_& r, unsigned index) {
  FlowTexts t;
  // The ALG block is read for TCP alone; for other protocols its text stays empty.
  const bool tcp = r.protocol == kProtoTcp;
  if (r.family == kFamilyV4) {
    inet_ntop(AF_INET, r.u.v4.src, t.src, sizeof t.src);
    inet_ntop(AF_INET, r.u.v4.dst, t.dst, sizeof t.dst);
    t.sport = ntohs(r.u.v4.p.srcPort);
    t.dport = ntohs(r.u.v4.p.dstPort);
    if (tcp) t.alg = AlgText(r.u.v4.alg);
  } else if (r.family == kFamilyV6 || r.family == kFamilyV6Alt) {
    // Names the platform's own AF_INET6 and not the record's family, because inet_ntop would not
    // accept both values that stand for IPv6 in the records.
    inet_ntop(AF_INET6, r.u.v6.src, t.src, sizeof t.src);
    inet_ntop(AF_INET6, r.u.v6.dst, t.dst, sizeof t.dst);
    t.sport = ntohs(r.u.v6.p.srcPort);
    t.dport = ntohs(r.u.v6.p.dstPort);
    if (tcp) t.alg = AlgText(r.u.v6.alg);
  } else {
    // Merely logged: the flow is still printed, with empty addresses and zero ports.
    LUMOFW_LOG(kLogWarning, "unknown address family for %d flow record: %d\n\n", int(index), int(r.family));
  }
  return t;
}

void PrintFlow(const FWFlowRecord_& r, unsigned index) {
  using ull = unsigned long long;
  // A time_t copy, since gmtime_r needs a pointer to that exact type.
  const time_t start = r.startTime;
  struct tm tm {};
  // UTC, to match the Z the line prints, and the reentrant form, which uses no shared buffer.
  gmtime_r(&start, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01. The line stays
  // open; the protocol part and the counters complete it.
  Print("%04d-%02d-%02dT%02d:%02d:%02dZ 0x%016llx af %-2u ethertype 0x%04x proto ", tm.tm_year + 1900, tm.tm_mon + 1,
        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ull(be64toh(r.flowId)), unsigned(r.family),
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
      // Padded to five places and a space, so the addresses line up with those after "tcp   " and
      // "icmp6 ".
      Print("%-5d %s -> %s", int(r.protocol), t.src, t.dst);
  }
  // The counters are printed in hex without a prefix and, unlike the flow id, need no byte swap.
  Print(" %llx %llx %llx %llx\n", ull(r.inBytes), ull(r.outBytes), ull(r.inPackets), ull(r.outPackets));
}

}  // namespace

// The common frame of the connection commands: it checks the room, and each command's fill writes
// its own fields. *written is set only on success.
bool CLumoFWConnectionCmd::writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) {
  const unsigned size = getMsgSize();
  if (body == nullptr || room < size) return false;
  auto* bytes = static_cast<uint8_t*>(body);
  // Cleared before fill runs, so whatever a command does not set goes out as zero.
  std::memset(bytes, 0, size);
  if (!fill(bytes, room)) return false;
  if (written) *written = size;
  return true;
}

void CLumoFWCmdGetConnectionCount::checkCmdReply(const void* reply, unsigned length) {
  // The reply must be at least as long as the request, which also covers the word read below.
  if (reply == nullptr || length < getMsgSize()) return;
  PrettyPrint("connection count : %d\n", int(ReadAt<uint32_t>(static_cast<const uint8_t*>(reply) + 4)));
}

// The filter parameter is unnamed and unused: it does not restrict which connections are fetched.
CLumoFWCmdGetConnectionStat::CLumoFWCmdGetConnectionStat(marrow_port_* port, FWConnFilter_*, unsigned count,
                                                         unsigned long firstStateId)
    : CLumoFWConnectionCmd(port, kCmdGetConnectionStat), m_count(count), m_first(firstStateId) {
  // The 1ull makes the product 64 bits wide, so a large count is caught here and does not wrap to
  // a small message size.
  if (1ull * FW_FLOW_RECORD_SIZE * count + FW_CONN_STAT_HEAD_SIZE > 0xffffffffull) {
    throw CIntegerOverflowException("number of connections", long(count));
  }
  LUMOFW_DEBUG(kLogCmd, 0, "Get connection starting from 0x%016llx\n", static_cast<unsigned long long>(m_first));
}

std::string CLumoFWCmdGetConnectionStat::toString() const {
  std::string out = "describe connection stat " + marrowportToString("of");
  // Zero means no particular starting point, so the text then leaves it out.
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
  // The state id is sent in network order, while the counts beside it stay in host order.
  head.firstStateId = htobe64(m_first);
  head.asked = m_count;
  // The size of the whole message, head included.
  head.size = getMsgSize();
  WriteAt(body, head);
  LUMOFW_DEBUG(kLogCmd, 0, "Fetching connection from 0x%016llx\n", static_cast<unsigned long long>(m_first));
  return true;
}

// Shared by FW_GetConnectionStat and the printing below, so neither reads past the reply. If 100
// records are claimed, 64 were asked for and 40 fit, it gives 40; the division drops a record cut
// off at the end.
unsigned CLumoFWCmdGetConnectionStat::returned(const void* reply, unsigned length) const {
  if (reply == nullptr || length < FW_CONN_STAT_HEAD_SIZE) return 0;
  const unsigned claimed = ReadAt<fw_conn_stat_head_>(reply).returned;
  const unsigned fit = (length - FW_CONN_STAT_HEAD_SIZE) / FW_FLOW_RECORD_SIZE;
  return std::min({claimed, m_count, fit});
}

void CLumoFWCmdGetConnectionStat::checkCmdReply(const void* reply, unsigned length) {
  const unsigned n = returned(reply, length);
  // Held until the last record is out, because one flow takes several Print calls and other output
  // under this mutex could otherwise fall between them.
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  if (g_lumofw_pretty_printing == nullptr) return;
  LUMOFW_DEBUG(kLogCmd, 0, "connection count : %d\n\n", int(n));
  if (n == 0) return;
  const auto* records = static_cast<const uint8_t*>(reply) + FW_CONN_STAT_HEAD_SIZE;
  for (unsigned i = 0; i < n; ++i) PrintFlow(ReadAt<FWFlowRecord_>(records + size_t(i) * FW_FLOW_RECORD_SIZE), i);
}

CLumoFWCmdSetConnectionByList::CLumoFWCmdSetConnectionByList(marrow_port_* port, unsigned count,
                                                             const FWConnection_* records)
    : CLumoFWConnectionCmd(port, kCmdSetConnectionByList) {
  // Checked before any record is copied, so an oversized count costs no allocation.
  if (1ull * FW_CONN_RECORD_SIZE * count > 0xffffffffull) {
    throw CIntegerOverflowException("number of connections", long(count));
  }
  m_list = std::make_unique<CLumoFWConnectionList>();
  // Each record is copied into the list. Null records give an empty list whatever the count.
  for (unsigned i = 0; records != nullptr && i < count; ++i) m_list->addConnection(new FWConnection_(records[i]));
}

// Takes ownership of the list. Null is replaced by an empty list, so toString and fill can use
// m_list without a test.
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
  // The subtraction cannot wrap, since writeCmdBody has already checked the room against the
  // message size. The length written is dropped because writeCmdBody reports getMsgSize().
  return m_list->toMessage(body + FW_CONN_LIST_HEAD_SIZE, room - FW_CONN_LIST_HEAD_SIZE, &written);
}

// Adds nothing: the body that writeCmdBody has zeroed is the whole request.
bool CLumoFWCmdClearAllConnection::fill(uint8_t*, unsigned) {
#undef LUMOFW_UNIT
// Log lines below carry this unit name. The preprocessor ignores the function's braces, so it
// holds until the next redefinition.
#define LUMOFW_UNIT "LumoFWCmdClearAllConnection"
  LUMOFW_DEBUG(kLogCmd, 0, "Clearing all connection\n");
  return true;
}

void CLumoFWCmdClearAllConnection::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < getMsgSize()) return;
  // The count is the first word here, as FW_ClearAllConnection reads it.
  PrettyPrint("Cleared connection count : %u\n", ReadAt<uint32_t>(reply));
}

CLumoFWCmdSetConnectionByFilter::CLumoFWCmdSetConnectionByFilter(marrow_port_* port, const FWConnFilter_* filter)
    : CLumoFWConnectionCmd(port, kCmdSetConnectionByFilter) {
  // Copied whole, so the caller's filter is not needed once the command exists.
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
  // Refuses before adding any id. An empty batch is accepted even with a null pointer and adds
  // nothing.
  if (n > FW_DPI_IDS_MAX || (n && ids == nullptr)) return false;
  m_ids.insert(m_ids.end(), ids, ids + n);
  return true;
}

bool CLumoFWCmdGetConnectionDPIInfo::fill(uint8_t* body, unsigned) {
  fw_conn_count_head_ head{unsigned(m_ids.size()), 0};
  WriteAt(body, head);
  // Each id gets a whole zeroed slot with just the state id set, in host order. The reply is read
  // back as the same kind of slots.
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
