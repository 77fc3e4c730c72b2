// The name by which rules refer to a container (an attribute profile, a
// time-attribute profile or an extended source).
#pragma once

#include <string>

#include "lumofw/fw_records.h"

namespace LumoFirewall {

class CLumoFWContainerID {
 public:
  // At most 37 characters, else CInvalidContainerNameException.
  explicit CLumoFWContainerID(const std::string& name);
  explicit CLumoFWContainerID(const FWAddrSetID_t& id);
  const std::string& getContainerID() const { return m_name; }

 private:
  std::string m_name;
};

}  // namespace LumoFirewall
