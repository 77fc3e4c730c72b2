#include "proxy/tests/proxy_test_support.h"

namespace ozn::OznProxy::test {

std::string ControllerInfo(const std::vector<Controller>& controllers, const std::string& tnUuid, bool maintenance) {
  std::string xml = "<config>\n";
  if (maintenance) xml += "  <maintenanceMode>true</maintenanceMode>\n";
  xml += "  <connectionList>\n";
  for (const Controller& c : controllers) {
    xml += "    <connection><server>" + c.server + "</server><fqdn>" + c.fqdn + "</fqdn><uuid>" + c.uuid +
           "</uuid><sslEnabled>" + (c.ssl ? "true" : "false") + "</sslEnabled><pemKey>" + c.pem +
           "</pemKey></connection>\n";
  }
  xml += "  </connectionList>\n";
  if (!tnUuid.empty()) xml += "  <transportNode><UUID>" + tnUuid + "</UUID></transportNode>\n";
  return xml + "</config>\n";
}

std::string ProxyConfig(const std::string& managerKeys, const std::string& endpointKeys, const std::string& logKeys) {
  return "<config>\n"
         "  <proxy>\n"
         "    <configManager>" + managerKeys + "<vurConnectionConfig/></configManager>\n"
         "    <ssl/>\n"
         "    <endpoints>" + endpointKeys + "</endpoints>\n"
         "  </proxy>\n"
         "  <log>" + logKeys + "</log>\n"
         "  <mock/>\n"
         "  <profiler/>\n"
         "</config>\n";
}

}  // namespace ozn::OznProxy::test
