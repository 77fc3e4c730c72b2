// Identity-mapping commands: bodies and the printing of the module's map.
#define LUMOFW_UNIT "CLumoFWCmdGetUid2SidMapping"
#include "lumofw/identity_cmds.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"
#include "lumofw/log.h"

namespace LumoFirewall {

namespace {

constexpr unsigned kSidSize = sizeof(fwattr_sid);
constexpr unsigned kSidTextSize = 256;

template <class... Args>
void Print(const char* format, Args... args) {
  if (g_lumofw_pretty_printing) g_lumofw_pretty_printing(g_lumofw_pretty_printing_context, format, args...);
}

std::string SidText(const fwattr_sid& sid) {
  char text[kSidTextSize] = "";
  return sid_bin2str(&sid, text, sizeof text) ? text : "";
}

// One entry from `at`; the offset past it, or 0 once the map cannot go on.
size_t PrintEntry(const uint8_t* bytes, size_t at, size_t end) {
  if (at + sizeof(fw_uid2sid_entry_) > end) return 0;
  const auto e = ReadAt<fw_uid2sid_entry_>(bytes + at);
  char text[kSidTextSize];
  if (!sid_bin2str(&e.user, text, sizeof text)) {
    LUMOFW_LOG(kLogError, "%s : failed to convert uid to string\n", "checkCmdReply");
    return 0;
  }
  Print("User ID : %s\n", text);
  Print("Status : %s\n", e.active ? "Active" : "Inactive");
  Print("NoConn : %u\n", e.connections);
  Print("CorrID : %u\n", e.correlationId);
  Print("{\n");
  at += sizeof e;
  for (uint32_t i = 0; i < e.count; ++i, at += kSidSize) {
    if (at + kSidSize > end) return 0;
    const auto sid = ReadAt<fwattr_sid>(bytes + at);
    if (!sid_bin2str(&sid, text, sizeof text)) {
      LUMOFW_LOG(kLogError, "%s : failed to convert sid to string\n", "checkCmdReply");
      return 0;
    }
    Print("    SID : %s\n", text);
  }
  Print("}\n");
  return at;
}

}  // namespace

std::string CLumoFWCmdSetUid2SidMapping::toString() const {
  std::string out = std::string(m_op == FW_UID2SID_ADD ? "1" : "0") + "UID: " + SidText(m_user) + "\n{\n";
  for (const auto& sid : m_sids) out += SidText(sid) + "\n";
  return out + "}";
}

bool CLumoFWCmdSetUid2SidMapping::writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) {
  const unsigned size = getMsgSize();
  if (body == nullptr || room < size) return false;
  auto* bytes = static_cast<uint8_t*>(body);
  fw_uid2sid_set_head_ head{};
  head.op = m_op;
  head.count = uint32_t(m_sids.size());
  head.correlationId = m_correlationId;
  head.user = m_user;
  WriteAt(bytes, head);
  if (!m_sids.empty()) std::memcpy(bytes + sizeof head, m_sids.data(), m_sids.size() * kSidSize);
  if (written) *written = size;
  return true;
}

void CLumoFWCmdSetUid2SidMapping::addSid(const fwattr_sid* sids, unsigned count) {
  for (unsigned i = 0; sids != nullptr && i < count; ++i) m_sids.push_back(sids[i]);
}

void CLumoFWCmdSetUid2SidMapping::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < 4) return;
  LUMOFW_DEBUG(kLogMisc, 1, "%s : ret value was : %d\n", "CLumoFWCmdSetUid2SidMapping", int(ReadAt<uint32_t>(reply)));
}

CLumoFWCmdGetUid2SidMappingSize::CLumoFWCmdGetUid2SidMappingSize(marrow_port_* port)
    : CLumoFWFixedCmd(port, kCmdGetUid2SidMappingSize, FW_UID2SID_HEAD_SIZE) {
  LUMOFW_DEBUG(kLogMisc, 0, "%s\n", "CLumoFWCmdGetUid2SidMappingSize");
}

void CLumoFWCmdGetUid2SidMappingSize::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < m_size) return;
  const auto head = ReadAt<fw_uid2sid_map_head_>(reply);
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  Print("uid2sid map size : %lu\n", static_cast<unsigned long>(head.bytes));
  Print("uid2sid map num entries : %u\n", head.entries);
}

CLumoFWCmdGetUid2SidMapping::CLumoFWCmdGetUid2SidMapping(marrow_port_* port, unsigned bufferSize, unsigned entryCount)
    : CLumoFWCmd(port), m_room(bufferSize), m_entries(entryCount) {
  LUMOFW_DEBUG(kLogMisc, 0, "%s\n", "CLumoFWCmdGetUid2SidMapping");
}

bool CLumoFWCmdGetUid2SidMapping::writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) {
  const unsigned size = getMsgSize();
  if (body == nullptr || room < size) return false;
  std::memset(body, 0, size);
  fw_uid2sid_map_head_ head{};
  head.entries = m_entries;
  head.bytes = m_room;
  WriteAt(body, head);
  if (written) *written = size;
  return true;
}

void CLumoFWCmdGetUid2SidMapping::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < FW_UID2SID_HEAD_SIZE) return;
  const auto* bytes = static_cast<const uint8_t*>(reply);
  const auto head = ReadAt<fw_uid2sid_map_head_>(bytes);
  // Never past what the module says it wrote, nor past the reply itself.
  const size_t end = FW_UID2SID_HEAD_SIZE + std::min<size_t>(head.bytes, length - FW_UID2SID_HEAD_SIZE);
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  if (g_lumofw_pretty_printing == nullptr) return;
  size_t at = FW_UID2SID_HEAD_SIZE;
  for (uint32_t i = 0; i < head.entries && at != 0; ++i) at = PrintEntry(bytes, at, end);
}

}  // namespace LumoFirewall
