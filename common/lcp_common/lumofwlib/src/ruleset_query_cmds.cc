// Rule-set queries: bodies, texts and the printing of their replies.
#include "lumofw/ruleset_query_cmds.h"

#include <algorithm>
#include <ctime>

#include "bytes.h"
#include "lumofw/exceptions.h"
#include "lumofw/log.h"
#include "lumofw/rule_builder.h"
#include "lumofw/util.h"

namespace LumoFirewall {

namespace {

constexpr uint16_t kByRange = 0x0001;
constexpr uint8_t kTypeBits = 0x07;
constexpr FWStatus_t kStatusInvalidRule = 45;

// Printing while the caller holds the printing lock for the whole reply, so
// concurrent queries do not interleave their lines.
template <class... Args>
void Print(const char* format, Args... args) {
  if (g_lumofw_pretty_printing) g_lumofw_pretty_printing(g_lumofw_pretty_printing_context, format, args...);
}

void PrintTime(const char* format, uint64_t bootSeconds) {
  const time_t t = time_t(bootsec2time(long(bootSeconds)));
  struct tm local {};
  localtime_r(&t, &local);
  Print(format, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void CheckRuleType(unsigned type) {
  if (type > kRuleTypeMax) throw CUnsupportedException("invalid rule type");
}

const char* TypeWord(unsigned type, bool preFilterToo) {
  switch (type) {
    case kRuleTypeSnat: return "snat ";
    case kRuleTypeDnat: return "dnat ";
    case kRuleTypeIdp: return preFilterToo ? "idp " : "";
    case kRuleTypePreFilter: return preFilterToo ? "pre filter " : "";
    default: return "";
  }
}

CLumoFWIDList* IdsOf(const unsigned* ids, unsigned count) {
  auto list = std::make_unique<CLumoFWIDList>();
  for (unsigned i = 0; ids != nullptr && i < count; ++i) list->addID(ids[i]);
  return list.release();
}

}  // namespace

#define LUMOFW_UNIT "LumoFWCmdGetRuleSetList"

// ---- Fixed queries ----

void CLumoFWCmdGetRuleSetCount::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < m_size) return;
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  Print("ruleset count : %d\n", int(ReadAt<uint32_t>(reply)));
}

CLumoFWCmdGetRuleSetList::CLumoFWCmdGetRuleSetList(marrow_port_* port, unsigned count, unsigned start)
    : CLumoFWListCmd(port, kCmdGetRuleSetList, sizeof(fw_ruleset_list_body_), sizeof(FWRuleSetID_t), count, start,
                     "invalid number of ruleset id to retrieve") {}

void CLumoFWCmdGetRuleSetList::fill(uint8_t* body) const {
  fw_ruleset_list_body_ b{};
  b.count = m_count;
  b.start = m_start;
  WriteAt(body, b);
}

void CLumoFWCmdGetRuleSetList::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < m_size) return;
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  const unsigned n = returned(reply);
  LUMOFW_DEBUG(kLogCmd, 0, "retrieved %d rulesets\n", int(n));
  const auto* names = static_cast<const uint8_t*>(reply) + m_head;
  for (unsigned i = 0; i < n; ++i) {
    Print("%s\n", NameText(ReadAt<FWRuleSetID_t>(names + size_t(i) * m_entry)).c_str());
  }
}

void CLumoFWCmdGetRootRuleSet::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < m_size) return;
  const auto r = ReadAt<fw_root_ruleset_body_>(reply);
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  Print("layer3 root ruleset : %s\n", NameText(r.layer3).c_str());
  Print("layer2 root ruleset : %s\n", NameText(r.layer2).c_str());
}

CLumoFWCmdGetRuleCountOfRuleSet::CLumoFWCmdGetRuleCountOfRuleSet(marrow_port_* port, FWRuleSetID_t name,
                                                                 unsigned type)
    : CLumoFWFixedCmd(port, kCmdGetRuleCountOfRuleSet, sizeof(fw_ruleset_rule_count_body_)),
      m_name(name),
      m_ruleType(type) {
  CheckRuleType(type);
}

void CLumoFWCmdGetRuleCountOfRuleSet::fill(uint8_t* body) const {
  fw_ruleset_rule_count_body_ b{};
  b.name = m_name;
  b.type = uint8_t(m_ruleType & kTypeBits);
  WriteAt(body, b);
}

std::string CLumoFWCmdGetRuleCountOfRuleSet::toString() const {
  return std::string("describe ") + TypeWord(m_ruleType, true) + "rule count of ruleset " + NameText(m_name) +
         portText("of");
}

void CLumoFWCmdGetRuleCountOfRuleSet::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < m_size) return;
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  Print("rule count : %d\n", int(ReadAt<fw_ruleset_rule_count_body_>(reply).count));
}

void CLumoFWCmdGetRuleSetInfo::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < m_size) return;
  const auto r = ReadAt<fw_ruleset_info_body_>(reply);
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  Print("rule count       : %u\n", unsigned(r.count));
  Print("generation number: %llu\n", (unsigned long long)r.generation);
  PrintTime("realization time : %04d-%02d-%02dT%02d:%02d:%02d\n", r.realization);
}

// ---- Paged queries ----

CLumoFWRuleSetPageCmd::CLumoFWRuleSetPageCmd(marrow_port_* port, int command, unsigned head, unsigned record,
                                             FWRuleSetID_t name, unsigned type, unsigned count, unsigned start,
                                             CLumoFWIDList* ids)
    : CLumoFWCmd(port),
      m_name(name),
      m_ruleType(type),
      m_count(count),
      m_start(start),
      m_ids(ids),
      m_command(command),
      m_head(head),
      m_record(record) {
  // A body past 32 bits cannot be sent; no room offered is ever that large.
  m_size = unsigned(std::min<uint64_t>(head + uint64_t(4 + record) * count, UINT32_MAX));
}

unsigned CLumoFWRuleSetPageCmd::returned(const void* reply) const {
  return std::min(ReadAt<fw_ruleset_page_head_>(reply).returned, m_count);
}

bool CLumoFWRuleSetPageCmd::writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) {
  if (body == nullptr || room < m_size) return false;
  auto* bytes = static_cast<uint8_t*>(body);
  // The record slots are only room for the reply, but nothing of ours
  // leaves in them.
  std::memset(bytes, 0, m_size);
  fw_ruleset_page_head_ head{};
  head.name = m_name;
  head.count = m_count;
  head.type = uint8_t(m_ruleType & kTypeBits);
  if (m_ids) {
    unsigned listWritten = 0;
    if (!m_ids->toMessage(bytes + m_head, room - m_head, &listWritten)) return false;
  } else {
    head.flags = kByRange;
    head.start = m_start;
  }
  WriteAt(bytes, head);
  if (written) *written = m_size;
  return true;
}

std::string CLumoFWRuleSetPageCmd::toString() const {
  std::string out = verb() + NameText(m_name) + marrowportToString("of");
  if (m_ids) return out + " with " + m_ids->toString();
  return out + " from " + std::to_string(m_start);
}

namespace {

// Checks common to the paged constructors, type first.
unsigned PageCount(unsigned type, unsigned count, unsigned record) {
  CheckRuleType(type);
  if (uint64_t(4 + record) * count > UINT32_MAX) {
    throw CIntegerOverflowException("integer overflow for the number of rule id", long(count));
  }
  return count;
}

unsigned ListType(unsigned type, const CLumoFWIDList* ids) {
  if (type > kRuleTypeMax) {
    delete ids;
    throw CUnsupportedException("invalid rule type");
  }
  return type;
}

void LogReturned(const char* source, const char* what, unsigned n, const FWRuleSetID_t& name) {
  if (Verbose(kLogCmd, 0)) {
    Logger(kLogDebug, "lumofw:%s %s:%s():%d retrieved %d %s of ruleset %s\n", g_lumofw_verbose[kLogCmd].name, source,
           "checkCmdReply", __LINE__, int(n), what, NameText(name).c_str());
  }
}

}  // namespace

#define LUMOFW_PAGE_CONSTRUCTORS(Class, command, head, record)                                                    \
  Class::Class(marrow_port_* port, FWRuleSetID_t name, unsigned count, unsigned start, unsigned type)              \
      : CLumoFWRuleSetPageCmd(port, command, head, record, name, type, PageCount(type, count, record), start,      \
                              nullptr) {}                                                                         \
  Class::Class(marrow_port_* port, FWRuleSetID_t name, unsigned count, unsigned* ids, unsigned type)               \
      : CLumoFWRuleSetPageCmd(port, command, head, record, name, type, PageCount(type, count, record), 0,          \
                              nullptr) {                                                                          \
    m_ids.reset(IdsOf(ids, count));                                                                               \
  }                                                                                                               \
  Class::Class(marrow_port_* port, FWRuleSetID_t name, CLumoFWIDList* ids, unsigned type)                          \
      : CLumoFWRuleSetPageCmd(port, command, head, record, name, ListType(type, ids),                              \
                              ids ? unsigned(ids->count()) : 0, 0, ids ? ids : new CLumoFWIDList()) {}

LUMOFW_PAGE_CONSTRUCTORS(CLumoFWCmdGetRuleOfRuleSet, kCmdGetRuleOfRuleSet, sizeof(fw_ruleset_rules_head_),
                         FW_RULE_RECORD_SIZE)
LUMOFW_PAGE_CONSTRUCTORS(CLumoFWCmdGetStatOfRuleSet, kCmdGetStatOfRuleSet, sizeof(fw_ruleset_page_head_),
                         FW_RULE_STAT_RECORD_SIZE)
LUMOFW_PAGE_CONSTRUCTORS(CLumoFWCmdGetDlbOfRuleSet, kCmdGetDlbOfRuleSet, sizeof(fw_ruleset_page_head_),
                         FW_RULE_DLB_RECORD_SIZE)
#undef LUMOFW_PAGE_CONSTRUCTORS

std::string CLumoFWCmdGetRuleOfRuleSet::verb() const {
  return std::string("describe ") + TypeWord(m_ruleType, false) + "rule of ruleset ";
}

std::string CLumoFWCmdGetStatOfRuleSet::verb() const {
  return std::string("describe ") + TypeWord(m_ruleType, false) + "stat of ruleset ";
}

std::string CLumoFWCmdGetDlbOfRuleSet::verb() const { return "describe dlb of ruleset "; }

void CLumoFWCmdGetRuleOfRuleSet::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < getMsgSize()) return;
  const auto* bytes = static_cast<const uint8_t*>(reply);
  const auto head = ReadAt<fw_ruleset_rules_head_>(bytes);
  const unsigned n = returned(reply);
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  LogReturned("LumoFWCmdGetRuleOfRuleSet", "rules", n, m_name);
  Print("# generation number: %llu\n", (unsigned long long)head.generation);
  PrintTime("# realization time : %04d-%02d-%02dT%02d:%02d:%02d\n", head.realization);
  // Rules turned into text reach only a printer or the debug log: with
  // neither, a long read-back would spend most of its time here.
  if (g_lumofw_pretty_printing == nullptr && !Verbose(kLogCmd, 0)) return;
  for (unsigned i = 0; i < n; ++i) {
    const auto* record = reinterpret_cast<const FWRule_*>(bytes + recordsAt() + size_t(i) * FW_RULE_RECORD_SIZE);
    char text[512];
    FWStatus_t st;
    try {
      st = RuleRecordsText(record, 1, text, sizeof text, 0);
    } catch (const CLumoFWException& e) {
      st = e.retcode();
    }
    if (st == FW_STATUS_OK) {
      Print("%s\n", text);
    } else if (Verbose(kLogCmd, 0)) {
      Logger(kLogDebug, "lumofw:%s %s:%s():%d failed to convert rule #%d: %d\n", g_lumofw_verbose[kLogCmd].name,
             "LumoFWCmdGetRuleOfRuleSet", "checkCmdReply", __LINE__, int(i), int(st));
    }
  }
}

void CLumoFWCmdGetStatOfRuleSet::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < getMsgSize()) return;
  const auto* bytes = static_cast<const uint8_t*>(reply);
  const unsigned n = returned(reply);
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  LogReturned("LumoFWCmdGetStatOfRuleSet", "stats", n, m_name);
  using ull = unsigned long long;
  for (unsigned i = 0; i < n; ++i) {
    const auto s = ReadAt<FWRuleStat_>(bytes + recordsAt() + size_t(i) * FW_RULE_STAT_RECORD_SIZE);
    Print("rule %5u at %llu, %llu evals, %llu hits, %llu sessions, in %llu out %llu pkts, in %llu out %llu bytes\n",
          unsigned(s.id), ull(i + 1), ull(s.evaluations), ull(s.hits), ull(s.sessions), ull(s.packetsIn),
          ull(s.packetsOut), ull(s.bytesIn), ull(s.bytesOut));
  }
}

void CLumoFWCmdGetDlbOfRuleSet::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < getMsgSize()) return;
  const auto* bytes = static_cast<const uint8_t*>(reply);
  const unsigned n = returned(reply);
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  LogReturned("LumoFWCmdGetDlbOfRuleSet", "dlb", n, m_name);
  for (unsigned i = 0; i < n; ++i) Print("rule %5u\n", unsigned(ReadAt<uint32_t>(bytes + headSize() + size_t(4) * i)));
}

// ---- Rule text ----

FWStatus_t RuleRecordsText(const FWRule_* rules, unsigned count, char* buffer, unsigned size, unsigned form) {
  buffer[0] = '\0';
  size_t offset = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(rules);
  for (unsigned i = 0; i < count; ++i) {
    std::unique_ptr<CLumoFWRule> rule(
        CLumoFWRuleFactory::newFromMsgBuf(reinterpret_cast<const FWRule_*>(bytes + size_t(i) * FW_RULE_RECORD_SIZE)));
    if (!rule) {
      buffer[offset] = '\0';
      return kStatusInvalidRule;
    }
    const std::string text = form != 0 ? rule->toString2() : rule->toString();
    if (size - offset < text.size() + 1) throw CBufferTooSmallException(long(size));
    std::memcpy(buffer + offset, text.data(), text.size());
    offset += text.size();
  }
  buffer[offset] = '\0';
  return FW_STATUS_OK;
}

}  // namespace LumoFirewall
