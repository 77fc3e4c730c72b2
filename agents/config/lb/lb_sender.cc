// One message per batch to the firewall module's load balancer. A message
// that could not be built or sent leaves only the resend flag behind: the
// next batch then sends the whole cache as a full synchronisation.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agents/config/lb/lb_update_cache.h"
#include "agents/config/runtime/logger.h"
#include "lumofw/fw_records.h"

namespace CfgAgent {

void ConfigUpdateCache::Send(uint32_t size, bool fullSync) {
  std::unique_ptr<uint8_t, void (*)(void*)> buffer(static_cast<uint8_t*>(std::calloc(1, size)), std::free);
  if (!buffer) {
    CFGAGENT_LOG(LEVEL_ERROR, "LB: Failed to allocate %1 bytes memory for LB config update", size);
    resendFull_ = true;
    return;
  }
  WriteMessage(buffer.get(), size, fullSync);
  lumo::pflb_msg_hdr head;
  std::memcpy(&head, buffer.get(), sizeof head);
  if (head.count == 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "LB: Aborted LB config update to kernel - 0 entries");
    resendFull_ = true;
    return;
  }
  // The device's 20-byte argument: command, reserved, length, buffer.
  lumo_ioctl_record_ record{kConfigUpdateCommand, 0, size, reinterpret_cast<uintptr_t>(buffer.get())};
  errno = 0;
  if (ioctl_(kConfigUpdateCommand, &record) == 0) {
    CFGAGENT_LOG(LEVEL_INFO, "LB: Sent LB config update to kernel, full sync %1, buf len %2, data len %3, entries %4",
                 fullSync, size, head.data_len, head.count);
    resendFull_ = false;
    return;
  }
  const int error = errno;
  CFGAGENT_LOG(LEVEL_ERROR, "LB: Failed to update LB config: %1", std::strerror(error)).tag("errorCode:LCP01803");
  resendFull_ = true;
}

void ConfigUpdateCache::SendConfigUpdate(bool fullSync) {
  AdjustMessageOrder();
  if (resendFull_) {
    CFGAGENT_LOG(LEVEL_INFO, "LB: Send full config update - previous update error");
    fullSync = true;
    RebuildFull();
  }
  const uint32_t size = GetMessageSize();
  if (size == 0) {
    CFGAGENT_LOG(LEVEL_INFO, "LB: Config update message size is 0");
  } else {
    Send(size, fullSync);
  }
  Clear();
}

}  // namespace CfgAgent
