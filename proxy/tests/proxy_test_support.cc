#include "proxy/tests/proxy_test_support.h"

#include "store/service/tests/store_test_support.h"

namespace ozn::OznProxy::test {

namespace msg = talvor::ozn::velkdb;

boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

std::map<uint64_t, msg::VurSessionMsg> StoredSessions(velkdb::test::StoreClient& reader) {
  msg::GetRequestMsg request;
  request.add_object()->set_object_type(msg::VUR_SESSION);
  std::vector<msg::GetResponseMsg> answer;
  std::map<uint64_t, msg::VurSessionMsg> sessions;
  if (!reader.Call(&msg::VelkDb::Stub::Get, request, &answer).ok()) return sessions;
  for (const auto& response : answer) {
    for (const auto& object : response.object()) {
      msg::VurSessionMsg session;
      if (object.has_object_body() && session.ParseFromString(object.object_body())) {
        sessions[session.vur_id().right()] = session;
      }
    }
  }
  return sessions;
}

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

FakeDetector::FakeDetector(const std::string& endpoint) : provider_(NoSignals()) {
  rpc::ServerBuilder builder = provider_.rpc().NewServerBuilder();
  builder.AddListeningEndpoint(net::Endpoint(endpoint));
  builder.AddLocalEndpointId("threat-detector");
  builder.RegisterService(this, 0);
  server_.reset(builder.BuildStarted());
  provider_.RunAsync(1);
}

FakeDetector::~FakeDetector() {
  provider_.StopAndWait();
  server_.reset();
}

namespace sha = talvor::ozn::sha;

void FakeDetector::GetThreatState(rpc::CallContext*, const sha::TnThreatStateRequestMsg&,
                                  const boost::intrusive_ptr<rpc::CallHandle<sha::TnThreatStateMsg>>& handle) {
  ++asked_;
  if (refuse_) {
    handle->writer()->Error(rpc::AppStatus::NOT_FOUND("refused"));
    return;
  }
  sha::TnThreatStateMsg state;
  state.set_state(sha::TnThreatStateMsg::TN_STATE_CAUTION);
  auto* threat = state.add_threat();
  threat->set_entity_type(sha::TnThreatMsg::THREAT_ENTITY_VM);
  threat->set_threat_type(sha::TnThreatMsg::THREAT_NO_VIF_ATTACHMENT);
  handle->writer()->Last(state);
}

}  // namespace ozn::OznProxy::test
