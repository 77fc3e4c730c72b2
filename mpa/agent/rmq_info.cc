#include "mpa/agent/rmq_info.h"

#include <algorithm>

#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

bool RmqInfo::IsValidAccount(const std::string& account) const {
  if (std::find(validMpAccounts.begin(), validMpAccounts.end(), account) != validMpAccounts.end()) {
    return true;
  }
  MPA_LOG(OZN_ERROR).tag("errorCode:MPA107").put("Account: [%s] is not a valid MP account", account.c_str());
  LogValidAccounts();
  return false;
}

void RmqInfo::LogValidAccounts() const {
  if (validMpAccounts.empty()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA107").put("Valid MpAccount list is empty");
    return;
  }
  for (const std::string& account : validMpAccounts) {
    MPA_LOG(OZN_INFO).put("Valid MpAccount list contains account: [%s]", account.c_str());
  }
  MPA_LOG(OZN_INFO).put("Current assigned master broker: [%s:%s]", messagingServerHost.c_str(),
                        messagingServerPort.c_str());
}

std::string RmqInfo::GetVerticalQueue(const std::string& vertical, size_t index) const {
  const auto it = verticals.find(vertical);
  if (it == verticals.end()) return kInvalidRoutingKey;
  if (index >= it->second.size()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA113")
        .put("Vertical %s has %zu queues, no queue %zu", vertical.c_str(), it->second.size(), index);
    return kInvalidRoutingKey;
  }
  return it->second[index];
}

}  // namespace OznMpa
