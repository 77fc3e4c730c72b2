// What the node proxy's tests share: configuration files and controller
// information written as the operations agent would.
#pragma once

#include <string>
#include <vector>

#include "common/testing/temp_dir.h"

namespace ozn::OznProxy::test {

struct Controller {
  std::string uuid;
  std::string server;
  std::string fqdn;
  bool ssl = true;
  std::string pem;  // the certificate of a TLS controller
};

// A controller-information document.
std::string ControllerInfo(const std::vector<Controller>& controllers, const std::string& tnUuid = "",
                           bool maintenance = false);

// A proxy configuration with every required section; `managerKeys` and
// `endpointKeys` are XML put inside "configManager" and "endpoints".
std::string ProxyConfig(const std::string& managerKeys, const std::string& endpointKeys = "",
                        const std::string& logKeys = "");

}  // namespace ozn::OznProxy::test
