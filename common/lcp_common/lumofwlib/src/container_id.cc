#include "lumofw/container_id.h"

#include <cstring>

#include "lumofw/container.h"

namespace LumoFirewall {

CLumoFWContainerID::CLumoFWContainerID(const std::string& name) : m_name(name) { CheckContainerName(name); }

CLumoFWContainerID::CLumoFWContainerID(const FWAddrSetID_t& id) : m_name(id.name, strnlen(id.name, sizeof id.name)) {}

}  // namespace LumoFirewall
