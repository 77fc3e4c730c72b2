// Interface commands: the statistics and flags printed from their replies.
#define LUMOFW_UNIT "LumoFWCmdGetKifStat"
#include "lumofw/kif_cmds.h"

#include <cstring>

#include "bytes.h"

const char* g_lumofw_kifstat_action_names[24] = {
    "pass:",   "drop:",    "scrub:",   "noscrub:", "snat:",     "nosnat:",    "binat:",        "nobinat:",
    "dnat:",   "nodnat:",  "synproxy_drop:", "punt:", "redirect:", "copy:",   "reject:",       "ackonsyn:",
    "encrypt:", "clear:",  "pbr:",     "lb:",      "idp_detect:", "idp_protect:", "goto_filter:", "unknown:"};

const char* g_lumofw_kifstat_reason_names[38] = {
    "match:",               "bad-offset:",          "fragment:",           "short:",
    "normalize:",           "memory:",              "bad-timestamp:",      "congestion:",
    "ip-option:",           "proto-cksum:",         "state-mismatch:",     "state-insert:",
    "state-limit:",         "src-limit:",           "synproxy:",           "spoofguard:",
    "icmp errpkt drop:",    "pkts-frag-queued-v4:", "pkts-frag-queued-v6:", "L7 pending:",
    "L7 alert:",            "alg handler error:",   "strict no syn:",      "3wh error:",
    "icmp error:",          "seqno outside window:", "seqno old retrans:", "seqno old ack:",
    "seqno bad ack:",       "seqno gt maxack:",     "seqno lt minack:",    "UDP flood overlimit:",
    "ICMP flood overlimit:", "TCP flood overlimit:", "OTHER flood overlimit:", "SYN Expected:",
    "LB Reject:",           "L7 attr error:"};

namespace LumoFirewall {

namespace {

using ull = unsigned long long;
using Counters = uint64_t[FW_KIF_FAMILIES][FW_KIF_DIRECTIONS][FW_KIF_ACTIONS];

template <class... Args>
void Print(const char* format, Args... args) {
  if (g_lumofw_pretty_printing) g_lumofw_pretty_printing(g_lumofw_pretty_printing_context, format, args...);
}

// Which lines show is decided by the packet counters, for bytes as well.
void PrintCounters(const FWKifStat_& s, const Counters& shown) {
  static const char* const kFamilies[FW_KIF_FAMILIES] = {"v4", "v6"};
  for (unsigned f = 0; f < FW_KIF_FAMILIES; ++f) {
    for (unsigned a = 0; a < FW_KIF_ACTIONS; ++a) {
      if (a > 1 && s.packets[f][0][a] == 0 && s.packets[f][1][a] == 0) continue;
      Print("%s %-15s %16llu   %16llu\n", kFamilies[f], g_lumofw_kifstat_action_names[a], ull(shown[f][0][a]),
            ull(shown[f][1][a]));
    }
    Print("\n");
  }
}

void PrintDrops(const FWKifStat_& s) {
  bool any = false;
  for (unsigned r = 1; r < FW_KIF_REASONS; ++r) any = any || s.drops[r] != 0;
  if (!any) return;
  Print("DROP REASON\n-----------\n");
  for (unsigned r = 1; r < FW_KIF_REASONS; ++r) {
    if (s.drops[r]) Print("%-21s %llu\n", g_lumofw_kifstat_reason_names[r], ull(s.drops[r]));
  }
  Print("\n");
}

void PrintFilterInfo(const FWKifStat_& s) {
  Print("FILTER INFO\n-----------\n");
  Print("%-15s %llu\n", "sessions:", ull(s.sessions));
  Print("%-15s 0x%x\n", "flags:", s.flags);
  const struct {
    const char* name;
    unsigned value;
  } rows[] = {{"states:", s.states},   {"rules:", s.rules},       {"table count:", s.tables},
              {"filter version:", s.version}, {"ruleset gen:", s.rulesetGeneration}, {"hash:", s.hash}};
  for (const auto& r : rows) Print("%-15s %u\n", r.name, r.value);
  Print("%-15s %lu\n", "last purge:", static_cast<unsigned long>(s.lastPurge));
  Print("%-15s %lu\n", "fprn alloc err:", static_cast<unsigned long>(s.flowRecordAllocErrors));
}

}  // namespace

void CLumoFWCmdGetKifStat::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < m_size) return;
  const auto s = ReadAt<FWKifStat_>(reply);
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  if (g_lumofw_pretty_printing == nullptr) return;
  Print("PACKETS                       IN                OUT\n");
  Print("-------                       --                ---\n");
  PrintCounters(s, s.packets);
  Print("BYTES                         IN                OUT\n");
  Print("-----                         --                ---\n");
  PrintCounters(s, s.bytes);
  PrintDrops(s);
  PrintFilterInfo(s);
}

void CLumoFWCmdGetKifFlags::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < m_size) return;
  const auto f = ReadAt<FWKifFlags_>(reply);
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  Print("kif flags: (0x%x)\n", f.word);
  for (unsigned i = 0; i < FW_KIF_FLAG_SLOTS; ++i) {
    const std::string name(f.names[i], strnlen(f.names[i], FW_KIF_FLAG_NAME_SIZE));
    if (name.empty()) break;
    Print("    %-40s %d\n", name.c_str(), int(f.values[i]));
  }
}

bool CLumoFWCmdGetKifFlags::Present(const FWKifFlags_& flags, const char* name) {
  for (unsigned i = 0; i < FW_KIF_FLAG_SLOTS; ++i) {
    if (strncmp(flags.names[i], name, FW_KIF_FLAG_NAME_SIZE) == 0) return flags.values[i] != 0;
  }
  return false;
}

void CLumoFWCmdSetKifFlags::fill(uint8_t* body) const {
  FWKifFlags_ f{};
  if (m_name) std::strncpy(f.names[0], m_name, FW_KIF_FLAG_NAME_SIZE - 1);
  f.values[0] = uint8_t(m_value);
  WriteAt(body, f);
}

void CLumoFWCmdKifFp::fill(uint8_t* body) const {
  const uint32_t words[2] = {m_flag, m_query};
  WriteAt(body, words);
}

}  // namespace LumoFirewall
