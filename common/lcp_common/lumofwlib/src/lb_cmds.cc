#define LUMOFW_UNIT "LumoFWCmdGetLBConfig"
#include "lumofw/lb_cmds.h"

#include <cstring>
#include <limits>

#include "bytes.h"

namespace LumoFirewall {

uint64_t LBEntrySize(const FWLBCounts_& c) {
  return uint64_t(FW_LB_ENTRY) + uint64_t(FW_LB_VS) * c.vs + uint64_t(FW_LB_POOL) * c.pools +
         uint64_t(FW_LB_MEMBER) * c.members + uint64_t(FW_LB_PORT) * (uint64_t(c.lspConfigured) + c.lspApplied);
}

void CLumoFWCmdGetLBConfigSize::fill(uint8_t* body) const {
  if (m_size_rec) std::memcpy(body, m_size_rec, sizeof *m_size_rec);
}

uint32_t CLumoFWCmdGetLBConfig::count() const {
  if (!m_size_rec) return 0;
  return m_size_rec->count < FW_LB_MAX ? m_size_rec->count : uint32_t(FW_LB_MAX);
}

unsigned CLumoFWCmdGetLBConfig::getMsgSize() const {
  uint64_t total = FW_LB_CONFIG_HEAD;
  for (uint32_t i = 0; i < count(); ++i) total += LBEntrySize(m_size_rec->lb[i]);
  // A size the message cannot carry is refused when the body is written.
  return total > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max() : unsigned(total);
}

bool CLumoFWCmdGetLBConfig::writeCmdBody(void* out, unsigned room, unsigned* written, unsigned) {
  unsigned size = getMsgSize();
  if (out == nullptr || room < size || size == std::numeric_limits<unsigned>::max()) return false;
  auto* body = static_cast<uint8_t*>(out);
  std::memset(body, 0, size);
  WriteAt<uint32_t>(body, size);
  if (m_size_rec) {
    WriteAt<uint32_t>(body + 4, count());
    WriteAt<uint32_t>(body + 8, m_size_rec->id);
    std::strncpy(reinterpret_cast<char*>(body + 12), m_size_rec->uuid, FW_LB_UUID_TEXT);
    body[12 + FW_LB_UUID_TEXT - 1] = 0;
    body[76] = m_size_rec->options & FW_LB_OPT_KEPT;
  }
  LUMOFW_DEBUG(kLogCmd, 1, "LB config: size %u lbs_cnt %u options: (debug %d id %d uuid %s)\n\n", size, count(),
               m_size_rec ? m_size_rec->options & FW_LB_OPT_DETAIL : 0,
               m_size_rec && (m_size_rec->options & FW_LB_OPT_ID) ? int(m_size_rec->id) : -1,
               m_size_rec && (m_size_rec->options & FW_LB_OPT_UUID) ? m_size_rec->uuid : "n/a");
  uint64_t at = FW_LB_CONFIG_HEAD;
  for (uint32_t i = 0; i < count(); ++i) {
    const FWLBCounts_& c = m_size_rec->lb[i];
    std::memcpy(body + at + FW_LB_ENTRY_COUNTS, &c, sizeof c);
    LUMOFW_DEBUG(kLogCmd, 1, "LB config: LB-%d: vs %u pool %u pm %u lsp configured %u lsp applied %u\n\n", int(i),
                 c.vs, c.pools, c.members, c.lspConfigured, c.lspApplied);
    at += LBEntrySize(c);
  }
  if (written) *written = size;
  return true;
}

}  // namespace LumoFirewall
