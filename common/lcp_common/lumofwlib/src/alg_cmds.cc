// Gateway queries: the head of the request, and the count the reply gives.
#define LUMOFW_UNIT "LumoFWCmdGetAlgs"
#include "lumofw/alg_cmds.h"

#include "bytes.h"

namespace LumoFirewall {

const char* AlgKindName(unsigned kind) {
  static const char* const kNames[] = {"??", "FTP", "ORACLE", "SUNRPC", "DCERPC", "TFTP"};
  return kind < sizeof kNames / sizeof kNames[0] ? kNames[kind] : "??";
}

void CLumoFWAlgQuery::fill(uint8_t* body) const {
  const uint32_t head[2] = {m_room, m_count};
  WriteAt(body, head);
}

// Only the head is written: the room behind it is the module's to fill.
bool CLumoFWAlgQuery::writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) {
  if (body == nullptr || room < m_size) return false;
  fill(static_cast<uint8_t*>(body));
  if (written) *written = m_size;
  return true;
}

void CLumoFWAlgQuery::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < FW_ALG_HEAD) return;
  const uint32_t count = ReadAt<uint32_t>(static_cast<const uint8_t*>(reply) + 4);
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  if (g_lumofw_pretty_printing) g_lumofw_pretty_printing(g_lumofw_pretty_printing_context, "%s : %d\n", m_label, int(count));
}

}  // namespace LumoFirewall
