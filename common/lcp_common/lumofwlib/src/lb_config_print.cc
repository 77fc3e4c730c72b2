// The configuration reply printed for the caller: per load balancer its
// header line, then, as the detail level asks, its virtual servers, pools,
// members and ports and its counters; or the balancer's global counters.
// The reply comes from the module: a record is read only while the reply
// holds it, and the walk stops at the first one it does not.
#define LUMOFW_UNIT "LumoFWCmdGetLBConfig"
#include <string>

#include "bytes.h"
#include "lb_text.h"
#include "lumofw/lb_cmds.h"

namespace LumoFirewall {

namespace {

constexpr unsigned kCountAt = 4, kOptionsAt = 76;
// Within a load balancer's entry.
constexpr unsigned kAgeAt = 0, kCreatedAt = 8, kUuidAt = 16, kNameAt = 32, kNameLen = 100, kRefAt = 424, kIdAt = 432,
                   kKifFlagsAt = 436, kFlagsAt = 440;
constexpr uint8_t kValid = 0x01, kDefault = 0x02, kRestored = 0x04;
constexpr unsigned kHostLen = 50, kPortNameShown = 47;
constexpr uint8_t kTcp = 6;
const char* const kDashes = "-----------------------------------------------------------\n";

// A line, or a line with the counter at that offset (of the entry, or of
// the reply for the global counters).
struct CounterLine {
  const char* format;
  int at;  // -1: the text alone
};

const CounterLine kLbCounters[] = {
    {"\n\tCurr L4 Sessions:\t\t\t\t\t%lu\n", 132},
    {"\tNew Flow - VS Matched:\t\t\t\t\t%lu\n", 140},
    {"\tNew Flow - Server Selected:\t\t\t\t%lu\n", 148},
    {"\tFlow Validate - LBS Replaced After Full Sync:\t\t%lu\n", 156},
    {"\tSrc IP Persistence Entry Added:\t\t\t\t%lu\n", 164},
    {"\tSrc IP Persistence Entry Deleted:\t\t\t%lu\n", 172},
    {"\tPM List Resize Count:\t\t\t\t\t%lu\n", 180},
    {"\n\tConfig Update:\n", -1},
    {"\t\tLBS Update Error - No Memory:\t\t\t%lu\n", 292},
    {"\t\tLBS Update Error - Unexpected LSPs to Unlink\n", -1},
    {"\t\t                   In Full Sync:\t\t%lu\n", 300},
    {"\t\tFilter Not Found:\t\t\t\t%lu\n", 308},
    {"\t\tVS Update Error - Reached Maximum Limit:\t%lu\n", 316},
    {"\t\tVS Update Error - No Memory:\t\t\t%lu\n", 324},
    {"\t\tPool Update Error - No Memory:\t\t\t%lu\n", 332},
    {"\t\tPool Update Error (New Pool) - PM Exists:\t%lu\n", 340},
    {"\t\tPool Update Error - Invalid PM Count:\t\t%lu\n", 348},
    {"\t\tPool Update Error - PM Not Found At Detaching:\t%lu\n", 356},
    {"\t\tPool Update Error - Dup PM Found At Attaching:\t%lu\n", 364},
    {"\t\tVS Delete Error - VS Not Found:\t\t\t%lu\n", 372},
    {"\t\tPool Delete Error - Pool Not Found:\t\t%lu\n", 380},
    {"\tL4 Flow Rejected:\n", -1},
    {"\t\tLBS Invalid:\t\t\t\t\t%lu\n", 236},
    {"\t\tSession Limit Reached:\t\t\t\t%lu\n", 244},
    {"\tFlow Validate Bypassed:\n", -1},
    {"\t\tFlow/Kif LBS Diff:\t\t\t\t%lu\n", 252},
    {"\t\tLBS Invalid:\t\t\t\t\t%lu\n", 260},
    {"\t\tKif LBS Is Null:\t\t\t\t%lu\n", 268},
    {"\tSrc IP Persistence:\n", -1},
    {"\t\tPurge Error - Failed to Add to RB Tree (no vs):\t%lu\n", 276},
    {"\t\tEntry Deleted - Failed to Create State:\t\t%lu\n", 284},
    {"\tExport/Import:\n", -1},
    {"\t\tState Import - LBS State Inserted:\t\t%lu\n", 188},
    {"\t\tState Import - VS Not Found:\t\t\t%lu\n", 196},
    {"\t\tState Import - PM Not Found:\t\t\t%lu\n", 204},
    {"\t\tState Import - SIP Not Found:\t\t\t%lu\n", 212},
    {"\t\tState Import - LBS State Insert Failed:\t\t%lu\n", 388},
    {"\t\tSIP Persistence Import - Entry Has No Flow\n", -1},
    {"\t\t                         Zero Timeout:\t\t%lu\n", 220},
    {"\t\tSIP Persistence Import - Entry Has Flow\n", -1},
    {"\t\t                         But Was In Purge:\t%lu\n", 228},
    {"\t\tSIP Persistence Import - Entry Deleted Because\n", -1},
    {"\t\t                         VS Not Found:\t\t%lu\n", 396},
};

const CounterLine kGlobalCounters[] = {
    {"Global: Info\n", -1},
    {kDashes, -1},
    {"\tConfig Update\n", -1},
    {"\t\tConfig Update Rcvd:\t\t\t\t%lu\n", 117},
    {"\t\tFull Sync Rcvd:\t\t\t\t\t%lu\n", 125},
    {"\t\tLBS Update Rcvd:\t\t\t\t%lu\n", 133},
    {"\t\tVS Update Rcvd:\t\t\t\t\t%lu\n", 141},
    {"\t\tPool Update Rcvd:\t\t\t\t%lu\n", 149},
    {"\t\tLBS Delete Rcvd:\t\t\t\t%lu\n", 157},
    {"\t\tVS Delete Rcvd:\t\t\t\t\t%lu\n", 165},
    {"\t\tPool Delete Rcvd:\t\t\t\t%lu\n", 173},
    {"\tRCU Queue\n", -1},
    {"\t\tRCU Queue Add - LBS:\t\t\t\t%lu\n", 181},
    {"\t\tRCU Queue Add - VS:\t\t\t\t%lu\n", 189},
    {"\t\tRCU Queue Add - Pool:\t\t\t\t%lu\n", 197},
    {"\t\tRCU Queue Add - Pool UUID:\t\t\t%lu\n", 205},
    {"\t\tRCU Queue Del - LBS:\t\t\t\t%lu\n", 213},
    {"\t\tRCU Queue Del - VS:\t\t\t\t%lu\n", 221},
    {"\t\tRCU Queue Del - Pool:\t\t\t\t%lu\n", 229},
    {"\t\tRCU Queue Del - Pool UUID:\t\t\t%lu\n", 237},
    {"\tData Path\n", -1},
    {"\t\tLB Flow Purged - LBS Invalid:\t\t\t%lu\n", 77},
    {"\t\tLB Flow Purged - Flow/Kif LBS Diff:\t\t%lu\n", 85},
    {"\t\tLB Flow Purged - Kif Not Linked With LBS\n", -1},
    {"\t\t                 After Full Sync:\t\t%lu\n", 93},
    {"\t\tLB Flow Purged - Flow/Kif LBS Diff\n", -1},
    {"\t\t                 After Full Sync:\t\t%lu\n", 101},
    {"\t\tLB Flow Purged - Session Validate Fail:\t\t%lu\n", 109},
    {"\tExport/Import\n", -1},
    {"\t\tGlobal Config Save Received:\t\t\t%lu\n", 245},
    {"\t\tGlobal Config Restore - Unknown Type:\t\t%lu\n", 253},
    {"\t\tGlobal Config Restore - Unknown TLV Tag:\t%lu\n", 261},
    {"\nGlobal: Error\n", -1},
    {kDashes, -1},
    {"\tConfig Update:\n", -1},
    {"\t\tFull Sync Error - No Msg:\t\t\t%lu\n", 285},
    {"\t\tFull Sync Error - No Memory:\t\t\t%lu\n", 293},
    {"\t\tLBS Update Error - No Memory:\t\t\t%lu\n", 301},
    {"\t\tVS Update Error - LBS Not Found:\t\t%lu\n", 309},
    {"\t\tPool Update Error - LBS Not Found:\t\t%lu\n", 317},
    {"\t\tLBS Delete Error - LBS Not Found:\t\t%lu\n", 325},
    {"\t\tVS Delete Error - LBS Not Found:\t\t%lu\n", 333},
    {"\t\tVS Delete Error - VS Not Found:\t\t\t%lu\n", 341},
    {"\t\tPool Delete Error - LBS Not Found:\t\t%lu\n", 349},
    {"\t\tPool Delete Error - Pool Not Found:\t\t%lu\n", 357},
    {"\tRCU Queue:\n", -1},
    {"\t\tRCU Lock Init Error:\t\t\t\t%lu\n", 277},
    {"\t\tRCU Queue Add - Invalid Type:\t\t\t%lu\n", 365},
    {"\t\tRCU Queue Add - No Memory:\t\t\t%lu\n", 373},
    {"\t\tRCU Queue Del - Invalid Type:\t\t\t%lu\n", 381},
    {"\t\tRCU Queue Del - PM Hmap Not Empty\n", -1},
    {"\t\t                After Pool Purge:\t\t%lu\n", 389},
    {"\tExport/Import:\n", -1},
    {"\t\tGloba Config Save Failed - Global LBS:\t\t%lu\n", 397},
    {"\t\tGloba Config Save Failed - LBS Entry:\t\t%lu\n", 405},
    {"\t\tGloba Config Save Failed - LSP List:\t\t%lu\n", 413},
    {"\t\tGloba Config Save Failed - Pool:\t\t%lu\n", 421},
    {"\t\tGloba Config Save Failed - PM List:\t\t%lu\n", 429},
    {"\t\tGloba Config Save Failed - VS:\t\t\t%lu\n", 437},
    {"\t\tGloba Config Save Failed - Buffer Error:\t%lu\n", 445},
    {"\t\tGloba Config Save Failed - TLV Error:\t\t%lu\n", 453},
    {"\t\tGloba Config Restore Failed - Buffer Error:\t%lu\n", 461},
    {"\t\tGloba Config Restore Failed - TLV Error:\t%lu\n", 469},
    {"\t\tLBS Not Found at State Import:\t\t\t%lu\n", 477},
};

// A reference count as the module keeps it, less the module's own.
unsigned Holders(uint32_t refs) { return refs ? refs - 1 : 0; }

class Printer {
 public:
  Printer(FWPrettyPrinting_t print, void* context, const uint8_t* reply, unsigned length, unsigned detail)
      : m_print(print), m_context(context), m_reply(reply), m_length(length), m_detail(detail) {}

  void run() {
    if (m_reply[kOptionsAt] & FW_LB_OPT_GLOBAL) {
      lines(kGlobalCounters, m_reply);
      return;
    }
    uint32_t count = ReadAt<uint32_t>(m_reply + kCountAt);
    m_print(m_context, "LBS: %d\n", int(count));
    m_print(m_context, "%s", kDashes);
    unsigned at = FW_LB_CONFIG_HEAD;
    // Each entry says how many records follow it; the next starts after them.
    for (uint32_t n = 1; n <= count && n <= FW_LB_MAX && holds(at, FW_LB_ENTRY); ++n) {
      const uint8_t* e = m_reply + at;
      uint64_t size = LBEntrySize(ReadAt<FWLBCounts_>(e + FW_LB_ENTRY_COUNTS));
      if (!holds(at, size)) return;
      service(n, e);
      at += unsigned(size);
    }
  }

 private:
  bool holds(uint64_t at, uint64_t size) const { return at + size <= m_length; }

  void lines(const CounterLine* table, size_t n, const uint8_t* base) {
    for (size_t i = 0; i < n; ++i) {
      if (table[i].at < 0) {
        m_print(m_context, "%s", table[i].format);
      } else {
        m_print(m_context, table[i].format, static_cast<unsigned long>(ReadAt<uint64_t>(base + table[i].at)));
      }
    }
  }
  template <size_t N>
  void lines(const CounterLine (&table)[N], const uint8_t* base) {
    lines(table, N, base);
  }

  void service(uint32_t n, const uint8_t* e) {
    uint8_t flags = e[kFlagsAt];
    FWLBCounts_ c = ReadAt<FWLBCounts_>(e + FW_LB_ENTRY_COUNTS);
    m_print(m_context, "LB-%d", int(n));
    if (flags & kDefault) m_print(m_context, "*");
    m_print(m_context, ":\t");
    std::string name = LBFieldText(e + kNameAt, kNameLen);
    if (!name.empty()) m_print(m_context, m_detail == 0 ? "Name: '%s' " : "Name:\t'%s'\n\t\t", name.c_str());
    m_print(m_context, "(ID: %u, Valid: %d, Default LBS: %u, ", ReadAt<uint32_t>(e + kIdAt), int(flags & kValid),
            unsigned((flags & kDefault) != 0));
    if (flags & kRestored) m_print(m_context, "Created By Upgrade: %u, ", 1u);
    uint64_t age = ReadAt<uint64_t>(e + kAgeAt);
    m_print(m_context, "Ref Cnt: %u, Age: %ud %.2u:%.2u:%.2u", Holders(ReadAt<uint32_t>(e + kRefAt)),
            unsigned(age / 86400), unsigned(age / 3600 % 24), unsigned(age / 60 % 60), unsigned(age % 60));
    std::string uuid = LBUuidText(e + kUuidAt);
    if (m_detail == 0) {
      m_print(m_context, "), UUID: %s, ", uuid.c_str());
      m_print(m_context, "Virtual Servers (%d), Pools (%d), Servers (%d)\n", int(c.vs), int(c.pools), int(c.members));
      return;
    }
    if (m_detail > 2) {
      m_print(m_context, ", Kif Flags: %x, MP Creation: %llu", ReadAt<uint32_t>(e + kKifFlagsAt),
              static_cast<unsigned long long>(ReadAt<uint64_t>(e + kCreatedAt)));
    }
    m_print(m_context, ")\n\tUUID:\t%s\n", uuid.c_str());
    const uint8_t* r = e + FW_LB_ENTRY;
    m_print(m_context, "\tVirtual Servers (%d):\n", int(c.vs));
    for (uint32_t i = 0; i < c.vs; ++i, r += FW_LB_VS) virtualServer(r);
    m_print(m_context, "\tPools (%d):\n", int(c.pools));
    for (uint32_t i = 0; i < c.pools; ++i, r += FW_LB_POOL) pool(r);
    m_print(m_context, "\tServers (%d):\n", int(c.members));
    for (uint32_t i = 0; i < c.members; ++i, r += FW_LB_MEMBER) {
      if (m_detail < 2) continue;
      m_print(m_context, "\t\t%s, Pool: %s", LBFieldText(r + 20, kHostLen).c_str(), LBUuidText(r).c_str());
      m_print(m_context, ", State Cnt %u\n", Holders(ReadAt<uint32_t>(r + 16)));
    }
    ports("\tLSPs configured (%d):\n", c.lspConfigured, r, true);
    r += size_t(FW_LB_PORT) * c.lspConfigured;
    ports("\tLSPs Applied (%d):\n", c.lspApplied, r, false);
    if (m_detail > 2) lines(kLbCounters, e);
  }

  void virtualServer(const uint8_t* v) {
    std::string uuid = LBUuidText(v), name = LBFieldText(v + 101, kNameLen), host = LBFieldText(v + 51, kHostLen);
    uint8_t proto = v[48];
    if (host.empty()) {
      if (name.empty()) {
        m_print(m_context, "\t\t%s", uuid.c_str());
      } else {
        m_print(m_context, "\t\t%s, %s", name.c_str(), uuid.c_str());
      }
    } else {
      m_print(m_context, "\t\t");
      if (!name.empty()) m_print(m_context, "'%s', ", name.c_str());
      m_print(m_context, "%s (%s), %s", host.c_str(), proto == kTcp ? "TCP" : "UDP", uuid.c_str());
    }
    static const uint8_t kZero[16] = {};
    std::string pool = memcmp(v + 16, kZero, sizeof kZero) == 0 ? "N/A" : LBUuidText(v + 16);
    m_print(m_context, ", Pool: %s, State Cnt %u\n", pool.c_str(), Holders(ReadAt<uint32_t>(v + 32)));
    if (v[49]) {
      m_print(m_context, "\t\t\tAccess Log: Enabled (%s), ", v[50] ? "Significant Only" : "All");
    } else {
      m_print(m_context, "\t\t\tAccess Log: Disabled, ");
    }
    m_print(m_context, "Idle Timeout: ");
    if (proto == kTcp) {
      m_print(m_context, "%u, Close Timeout: %u", ReadAt<uint32_t>(v + 40), ReadAt<uint32_t>(v + 44));
    } else {
      m_print(m_context, "%u", ReadAt<uint32_t>(v + 40));
    }
    uint32_t persist = ReadAt<uint32_t>(v + 36);
    if (persist) m_print(m_context, ", Src IP Persistence Timeout: %u", persist);
    m_print(m_context, "\n");
  }

  void pool(const uint8_t* p) {
    m_print(m_context, "\t\t");
    std::string name = LBFieldText(p + 28, kNameLen);
    if (!name.empty()) m_print(m_context, "'%s', ", name.c_str());
    uint32_t members = ReadAt<uint32_t>(p + 16), cursor = ReadAt<uint32_t>(p + 20);
    m_print(m_context, "%s, VS Cnt %u, PM List: count %u idx %u (%u)\n", LBUuidText(p).c_str(),
            ReadAt<uint32_t>(p + 24), members, members ? cursor % members : 0, cursor);
  }

  // A port list; configured ports name a missing interface, applied ones
  // show flags only when they have some.
  void ports(const char* heading, uint32_t n, const uint8_t* r, bool configured) {
    m_print(m_context, heading, int(n));
    if (m_detail < 2) return;
    for (uint32_t i = 0; i < n; ++i, r += FW_LB_PORT) {
      m_print(m_context, "\t\t%s", LBFieldText(r, kPortNameShown).c_str());
      uint32_t flags = ReadAt<uint32_t>(r + 48);
      if (m_detail > 2 && flags) {
        m_print(m_context, " (kif flags %x)", flags);
      } else if (m_detail > 2 && configured) {
        m_print(m_context, " (kif flags NULL)");
      }
      m_print(m_context, "\n");
    }
  }

  FWPrettyPrinting_t m_print;
  void* m_context;
  const uint8_t* m_reply;
  unsigned m_length;
  unsigned m_detail;
};

}  // namespace

void CLumoFWCmdGetLBConfig::checkCmdReply(const void* reply, unsigned length) {
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  if (!reply || !g_lumofw_pretty_printing || length < FW_LB_CONFIG_HEAD) return;
  unsigned detail = m_size_rec ? m_size_rec->options & FW_LB_OPT_DETAIL : 0;
  Printer(g_lumofw_pretty_printing, g_lumofw_pretty_printing_context, static_cast<const uint8_t*>(reply), length,
          detail)
      .run();
}

}  // namespace LumoFirewall
