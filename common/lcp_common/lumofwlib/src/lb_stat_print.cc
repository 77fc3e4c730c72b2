// The statistics reply printed for the caller in its JSON-like text.  The
// reply comes from the module: every record is read only while the reply
// holds it, and the walk stops at the first one it does not.
#define LUMOFW_UNIT "LumoFWCmdGetLBStat"
#include <cstring>
#include <string>

#include "bytes.h"
#include "lb_text.h"
#include "lumofw/lb_cmds.h"

namespace LumoFirewall {

namespace {

constexpr uint8_t kOptAll = 0x10, kOptQuiet = 0xc0, kPoolTcp = 0x04, kFirst = 0x01, kLast = 0x02;

// The traffic counters of every record, in printing order; the TCP ones
// are shown for TCP virtual servers and pools only.
struct TrafficKey {
  const char* key;
  bool tcp;
};
constexpr size_t kTraffic = 18;
const TrafficKey kTrafficKeys[kTraffic] = {
    {"rx packets", false},       {"rx bytes", false},     {"rx SYN retrans", true},  {"rx FIN retrans", true},
    {"rx other retrans", true},  {"rx port reused", true}, {"rx RST", true},          {"rx zero window", true},
    {"rx ICMP error", false},    {"tx packets", false},   {"tx bytes", false},       {"tx SYN retrans", true},
    {"tx FIN retrans", true},    {"tx other retrans", true}, {"tx port reused", true}, {"tx RST", true},
    {"tx zero window", true},    {"tx ICMP error", false},
};
// Where each sits in a virtual-server record and in a pool record (a
// member's sit 134 further on).
const unsigned kVsAt[kTraffic] = {175, 191, 239, 255, 271, 287, 303, 319, 207,
                                  167, 183, 231, 247, 263, 279, 295, 311, 199};
const unsigned kPoolAt[kTraffic] = {24, 40, 72, 88, 104, 120, 136, 152, 56, 16, 32, 64, 80, 96, 112, 128, 144, 48};
constexpr unsigned kVsCurrentAt = 215, kVsTotalAt = 223;
const char* const kFlowKeys[] = {"new flow - vs matched", "new flow - server selected", "new flow accepted",
                                 "src ip persistence entry added", "L4 flow rejected - lbs invalid",
                                 "L4 flow rejected - vs has no pool", "L4 flow rejected - vs has empty pool",
                                 "L4 flow rejected - pm select error", "L4 flow rejected - syn expected",
                                 "L4 flow rejected - no session alloc", "L4 flow rejected - session limit reached",
                                 "src ip persistence - removed (no pm found)",
                                 "src ip persistence - add error (no memory)",
                                 "src ip persistence - purge error (failed to add to RB tree)"};
constexpr unsigned kVsFlowAt = 327, kVsFirstAt = 439;

constexpr unsigned kMemberShift = 134, kPoolFlagsAt = 160, kMemberFlagsAt = 310;

std::string Uuid(const uint8_t* u) { return LBUuidText(u); }
std::string Text(const uint8_t* at, size_t width) { return LBFieldText(at, width); }

class Printer {
 public:
  Printer(FWPrettyPrinting_t print, void* context, const uint8_t* reply, unsigned length)
      : m_print(print), m_context(context), m_reply(reply), m_length(length), m_at(sizeof(FWLBStat_)) {}

  void run() {
    const auto* head = reinterpret_cast<const FWLBStat_*>(m_reply);
    uint8_t options = head->options;
    uint32_t count = ReadAt<uint32_t>(m_reply + offsetof(FWLBStat_, count));
    if (count > FW_LB_STAT_MAX) count = FW_LB_STAT_MAX;
    open(0);
    for (uint32_t i = 0; i < count && m_whole; ++i) {
      const FWLBStatCounts_& lb = head->lb[i];
      if (options & kOptAll) m_print(m_context, "LB-%d: %s\n", int(i + 1), Uuid(lb.uuid).c_str());
      if (options & FW_LB_STAT_OPT_VS) virtualServers(ReadAt<uint32_t>(&lb.vs));
      if (options & FW_LB_STAT_OPT_POOL) pools(ReadAt<uint32_t>(&lb.pools), ReadAt<uint32_t>(&lb.members));
    }
    close(0);
    lineEnd();
  }

 private:
  void open(int w) { m_print(m_context, "%*s{\n", w, " "); }
  void close(int w) { m_print(m_context, "%*s}", w, " "); }
  void closeArray(int w) { m_print(m_context, "%*s]", w, " "); }
  void separator() { m_print(m_context, "%s%s", ",", "\n"); }
  void lineEnd() { m_print(m_context, "%s%s", "", "\n"); }
  void text(int w, const char* key, const std::string& value) {
    m_print(m_context, "%*s\"%s\": \"%s\"", w, " ", key, value.c_str());
  }
  void counter(int w, const char* key, uint64_t value) {
    m_print(m_context, "%*s\"%s\": %lu", w, " ", key, static_cast<unsigned long>(value == ~uint64_t(0) ? 0 : value));
  }
  void openArray(int w, const char* key) { m_print(m_context, "%*s\"%s\": [\n", w, " ", key); }
  void openNested(int w, const char* key) { m_print(m_context, "%*s\"%s\": {\n", w, " ", key); }
  // An entry's "stats" object and the entry itself closed.
  void closeEntry(int stats, int entry) {
    close(stats);
    lineEnd();
    close(entry);
  }
  void closeList(int w) {
    lineEnd();
    closeArray(w);
    lineEnd();
  }

  // The next record of `size` bytes, or none when the reply ends first.
  const uint8_t* take(unsigned size) {
    if (!m_whole || m_length < size || m_at > m_length - size) {
      m_whole = false;
      return nullptr;
    }
    const uint8_t* r = m_reply + m_at;
    m_at += size;
    return r;
  }

  void counters(int w, const uint8_t* r, const unsigned* at, bool tcp, bool more) {
    bool first = true;
    for (size_t i = 0; i < kTraffic; ++i) {
      if (kTrafficKeys[i].tcp && !tcp) continue;
      if (!first) separator();
      first = false;
      counter(w, kTrafficKeys[i].key, ReadAt<uint64_t>(r + at[i]));
    }
    if (more) {
      separator();
    } else {
      lineEnd();
    }
  }

  void virtualServers(uint32_t n) {
    openArray(4, "virtual servers");
    for (uint32_t v = 0; v < n; ++v) {
      const uint8_t* r = take(FW_LB_STAT_VS);
      if (!r) break;
      if (!r[kVsFirstAt]) separator();
      open(8);
      text(12, "UUID", Uuid(r));
      separator();
      text(12, "IP", Text(r + 16, 50));
      separator();
      text(12, "ports", Text(r + 66, 100));
      separator();
      text(12, "protocol", r[166] == 6 ? "TCP" : r[166] == 17 ? "UDP" : "unknown");
      separator();
      openNested(12, "stats");
      counters(16, r, kVsAt, r[166] == 6, true);
      counter(16, "current L4 session", ReadAt<uint64_t>(r + kVsCurrentAt));
      separator();
      counter(16, "total L4 session", ReadAt<uint64_t>(r + kVsTotalAt));
      separator();
      for (size_t k = 0; k < std::size(kFlowKeys); ++k) {
        counter(16, kFlowKeys[k], ReadAt<uint64_t>(r + kVsFlowAt + 8 * k));
        if (k + 1 < std::size(kFlowKeys)) {
          separator();
        } else {
          lineEnd();
        }
      }
      closeEntry(12, 8);
    }
    closeList(4);
  }

  void pools(uint32_t n, uint32_t members) {
    openArray(4, "pools");
    uint32_t printed = 0;
    for (uint32_t p = 0; p < n; ++p) {
      const uint8_t* r = take(FW_LB_STAT_POOL);
      if (!r) break;
      bool tcp = r[kPoolFlagsAt] & kPoolTcp;
      if (!(r[kPoolFlagsAt] & kFirst)) separator();
      open(8);
      text(12, "UUID", Uuid(r));
      separator();
      openArray(12, "members");
      bool last = false;
      while (!last && printed < members) {
        const uint8_t* m = take(FW_LB_STAT_MEMBER);
        if (!m) break;
        ++printed;
        last = m[kMemberFlagsAt] & kLast;
        if (!(m[kMemberFlagsAt] & kFirst)) separator();
        open(16);
        text(20, "IP", Text(m, 50));
        separator();
        text(20, "ports", Text(m + 50, 100));
        separator();
        openNested(20, "stats");
        counters(24, m + kMemberShift, kPoolAt, tcp, false);
        closeEntry(20, 16);
      }
      lineEnd();
      closeArray(12);
      separator();
      openNested(12, "stats");
      counters(16, r, kPoolAt, tcp, false);
      closeEntry(12, 8);
    }
    closeList(4);
  }

  FWPrettyPrinting_t m_print;
  void* m_context;
  const uint8_t* m_reply;
  unsigned m_length;
  unsigned m_at;
  bool m_whole = true;
};

}  // namespace

void CLumoFWCmdGetLBStat::checkCmdReply(const void* reply, unsigned length) {
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  if (!reply || !g_lumofw_pretty_printing || length < sizeof(FWLBStat_)) return;
  const auto* r = static_cast<const uint8_t*>(reply);
  if (r[offsetof(FWLBStat_, options)] & kOptQuiet) return;
  Printer(g_lumofw_pretty_printing, g_lumofw_pretty_printing_context, r, length).run();
}

}  // namespace LumoFirewall
