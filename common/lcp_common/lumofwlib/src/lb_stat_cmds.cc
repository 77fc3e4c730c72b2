#define LUMOFW_UNIT "LumoFWCmdGetLBStat"
#include <cstring>
#include <limits>

#include "bytes.h"
#include "lumofw/lb_cmds.h"

namespace LumoFirewall {

namespace {

const char* const kClearedVs =
    "vs stats on datapath is cleared. In rare cases some of the counters may not be cleared and when that happens "
    "please try issuing the command again";
const char* const kClearedPool =
    "pool stats on datapath is cleared. In rare cases some of the counters may not be cleared and when that happens "
    "please try issuing the command again";

}  // namespace

void CLumoFWCmdLBStatRecord::fill(uint8_t* body) const {
  if (m_stat) std::memcpy(body, m_stat, sizeof *m_stat);
}

void CLumoFWCmdClearLBStat::checkCmdReply(const void*, unsigned) {
  uint8_t options = m_stat ? m_stat->options : 0;
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  FWPrettyPrinting_t print = g_lumofw_pretty_printing;
  if (!print) return;
  void* context = g_lumofw_pretty_printing_context;
  print(context, "%*s{\n", 0, " ");
  for (auto [bit, text] : {std::pair{FW_LB_STAT_OPT_VS, kClearedVs}, std::pair{FW_LB_STAT_OPT_POOL, kClearedPool}}) {
    if (!(options & bit)) continue;
    print(context, "%*s\"%s\": \"%s\"", 4, " ", "result", text);
    print(context, "%s%s", "", "\n");
  }
  print(context, "%*s}", 0, " ");
  print(context, "%s%s", "", "\n");
}

uint32_t CLumoFWCmdGetLBStat::count() const {
  if (!m_stat) return 0;
  return m_stat->count < FW_LB_STAT_MAX ? m_stat->count : uint32_t(FW_LB_STAT_MAX);
}

unsigned CLumoFWCmdGetLBStat::getMsgSize() const {
  uint64_t total = sizeof(FWLBStat_);
  for (uint32_t i = 0; i < count(); ++i) {
    const FWLBStatCounts_& c = m_stat->lb[i];
    total += uint64_t(FW_LB_STAT_VS) * c.vs + uint64_t(FW_LB_STAT_POOL) * c.pools + uint64_t(FW_LB_STAT_MEMBER) * c.members;
  }
  // A size the message cannot carry is refused when the body is written.
  return total > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max() : unsigned(total);
}

bool CLumoFWCmdGetLBStat::writeCmdBody(void* out, unsigned room, unsigned* written, unsigned) {
  unsigned size = getMsgSize();
  if (out == nullptr || room < size || size == std::numeric_limits<unsigned>::max()) return false;
  auto* body = static_cast<uint8_t*>(out);
  std::memset(body, 0, size);
  if (m_stat) {
    std::memcpy(body, m_stat, sizeof *m_stat);
    WriteAt<uint32_t>(body + offsetof(FWLBStat_, count), count());
  }
  WriteAt<uint32_t>(body, size);
  if (written) *written = size;
  return true;
}

}  // namespace LumoFirewall
