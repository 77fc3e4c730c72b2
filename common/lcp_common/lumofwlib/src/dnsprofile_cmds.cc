// The DNS profile and layer-7 copy-mode commands and their C functions.
#define LUMOFW_UNIT "LumoFWLibMain"
#include "lumofw/dnsprofile_cmds.h"

#include <cstring>

#include "bytes.h"
#include "lumofw/log.h"

namespace LumoFirewall {

unsigned CLumoFWCmdSetDnsConfigProfile::getMsgSize() const {
  return unsigned(sizeof(fw_dns_profile_head_) + m_addresses.size() * sizeof(FWAddress_));
}

std::string CLumoFWCmdSetDnsConfigProfile::toString() const {
  std::string out = "set dnsprofile ttl " + std::to_string(m_seconds) + " address { ";
  for (size_t i = 0; i < m_addresses.size(); ++i) out += "address ";
  return out;
}

bool CLumoFWCmdSetDnsConfigProfile::writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) {
  const unsigned size = getMsgSize();
  if (body == nullptr || room < size) return false;
  auto* bytes = static_cast<uint8_t*>(body);
  fw_dns_profile_head_ head{};
  head.mode = m_mode;
  head.seconds = m_seconds;
  head.count = uint32_t(m_addresses.size());
  WriteAt(bytes, head);
  if (!m_addresses.empty()) {
    std::memcpy(bytes + sizeof head, m_addresses.data(), m_addresses.size() * sizeof(FWAddress_));
  }
  if (written) *written = size;
  return true;
}

void CLumoFWCmdGetDnsConfigProfile::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < m_size) return;
  const auto head = ReadAt<fw_dns_profile_head_>(reply);
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  if (!g_lumofw_pretty_printing) return;
  void* context = g_lumofw_pretty_printing_context;
  if (head.mode == kDnsTtlInfinite) g_lumofw_pretty_printing(context, "Time To Live Value : Infinite\n");
  else if (head.mode == kDnsTtlAuto) g_lumofw_pretty_printing(context, "Time To Live Value : auto\n");
  else g_lumofw_pretty_printing(context, "Time To Live Value : %u secs\n", unsigned(head.seconds));
}

}  // namespace LumoFirewall

using namespace LumoFirewall;

#define LUMOFW_ENTER() LUMOFW_DEBUG(kLogApi, 0, "%s.\n", __func__)

extern "C" {

FWStatus_t FW_SetDnsConfigProfile(fwlibhandle_* h, marrow_port_* port, int mode, unsigned int seconds) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdSetDnsConfigProfile cmd(port, uint8_t(mode), seconds);
    return ExecuteAndRelease(h, cmd, nullptr);
  });
}

FWStatus_t FW_GetDnsConfigProfile(fwlibhandle_* h, marrow_port_* port) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetDnsConfigProfile cmd(port);
    return ExecuteAndRelease(h, cmd, nullptr);
  });
}

FWStatus_t FW_SetL7CopyMode(fwlibhandle_* h, marrow_port_* port, int enable) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdConfigL7CopyMode cmd(port, enable != 0);
    return ExecuteAndRelease(h, cmd, nullptr);
  });
}

}  // extern "C"
