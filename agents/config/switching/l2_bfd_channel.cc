#include "agents/config/switching/l2_bfd_channel.h"

#include <mutex>

#include "agents/config/runtime/global_mutex.h"

namespace CfgAgent {

void BfdL2Channel::SendMessagesToDataplane(std::list<uint8_t*>& msgs) {
  for (uint8_t* msg : msgs) l2App_->SendMessage(msg);
  msgs.clear();
}

bool BfdL2Channel::GetLogicalSwitchVniAndSwitchId(const UuidMsg& ls, uint32_t& vni, uint32_t& switchId) {
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  if (!configTable_ || !configTable_->GetLogicalSwitchVni(ls, vni)) return false;
  auto joined = l2App_->JoinedVnis().find(vni);
  if (joined == l2App_->JoinedVnis().end()) return false;
  switchId = joined->second.first;
  return true;
}

}  // namespace CfgAgent
