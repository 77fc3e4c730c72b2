#include "lumofw/container_id.h"

#include <cstring>

#include "lumofw/exceptions.h"

namespace LumoFirewall {

CLumoFWContainerID::CLumoFWContainerID(const std::string& name) : m_name(name) {
  if (name.size() > FW_ADDRSET_NAME_MAX) throw CInvalidContainerNameException(name, name);
}

CLumoFWContainerID::CLumoFWContainerID(const FWAddrSetID_t& id) : m_name(id.name, strnlen(id.name, sizeof id.name)) {}

}  // namespace LumoFirewall
