// The domain-name address commands: request bodies and what their replies
// print.
#define LUMOFW_UNIT "CLumoFWCmdFqdn"
#include "lumofw/fqdn_cmds.h"

#include <cstring>

#include "bytes.h"
#include "lumofw/log.h"

namespace LumoFirewall {

namespace {

constexpr unsigned kIpAt = 4;
constexpr unsigned kFamilyAt = 144;

}  // namespace

void CLumoFWCmdDeleteFqdnTree::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < 4) return;
  PrettyPrint("fqdn tree deleted return code %d\n", int(ReadAt<uint32_t>(reply)));
}

void CLumoFWCmdGetFqdnCount::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < 8) return;
  const auto* r = static_cast<const uint8_t*>(reply);
  PrettyPrint("fqdn count : %d uuid count %d\n", int(ReadAt<uint32_t>(r)), int(ReadAt<uint32_t>(r + 4)));
}

CLumoFWCmdGetFqdnEntries::CLumoFWCmdGetFqdnEntries(marrow_port_* port, in_addr address, unsigned int family)
    : CLumoFWFixedCmd(port, kCmdGetFqdnEntries, sizeof(fw_fqdn_entry_body_)), m_family(family) {
  std::memcpy(m_address, &address, sizeof address);
}

CLumoFWCmdGetFqdnEntries::CLumoFWCmdGetFqdnEntries(marrow_port_* port, in6_addr address, unsigned int family)
    : CLumoFWFixedCmd(port, kCmdGetFqdnEntries, sizeof(fw_fqdn_entry_body_)), m_family(family) {
  std::memcpy(m_address, &address, sizeof address);
}

// Family 0 or 2 names an IPv4 address, anything else an IPv6 one.
void CLumoFWCmdGetFqdnEntries::fill(uint8_t* body) const {
  std::memcpy(body + kIpAt, m_address, (m_family & ~2u) == 0 ? 4 : 16);
  body[kFamilyAt] = uint8_t(m_family);
}

void CLumoFWCmdGetFqdnEntries::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < sizeof(fw_fqdn_entry_body_)) return;
  PrettyPrint("domain count : %d\n", int(ReadAt<fw_fqdn_entry_body_>(reply).valueCount));
}

bool CLumoFWCmdGetUuid::writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) {
  const unsigned size = getMsgSize();
  if (body == nullptr || m_count == 0 || room < size) return false;
  // Records the module leaves alone must not come back as texts.
  std::memset(body, 0, size);
  fw_fqdn_value_record_ first{};
  first.address = m_address;
  first.family = uint8_t(m_family);
  first.count = m_count;
  WriteAt(body, first);
  if (written) *written = size;
  return true;
}

void CLumoFWCmdGetUuid::checkCmdReply(const void*, unsigned) { PrettyPrint("uuid : EMPTY\n"); }

}  // namespace LumoFirewall
