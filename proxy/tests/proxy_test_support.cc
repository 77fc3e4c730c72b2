/*
 * Writes the XML documents that the proxy's tests feed to it, reads sessions back from the store,
 * and plays the proxy's peers: a threat detector, and a controller with its status monitor. The
 * detector and the controller each run an RPC server on a one-thread provider, while the test
 * inspects and steers them from its own thread. What both sides touch is therefore atomic or
 * guarded by a mutex. Services are registered before a server is started, and on destruction the
 * provider is stopped before the server is released.
 */
#include "proxy/tests/proxy_test_support.h"

#include <future>

#include "proxy/handshake_client.h"
#include "rpc/core/stub_factory.h"
#include "rpc/net/net_provider.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::OznProxy::test {

namespace msg = talvor::ozn::velkdb;

boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

// A failed call and a store without sessions both give an empty map, so a caller waiting for
// sessions can simply ask again.
std::map<uint64_t, msg::VurSessionMsg> StoredSessions(velkdb::test::StoreClient& reader) {
  msg::GetRequestMsg request;
  // The request names a type and no particular object, so the loop below is ready for many objects
  // spread over several responses.
  request.add_object()->set_object_type(msg::VUR_SESSION);
  std::vector<msg::GetResponseMsg> answer;
  std::map<uint64_t, msg::VurSessionMsg> sessions;
  if (!reader.Call(&msg::VelkDb::Stub::Get, request, &answer).ok()) return sessions;
  for (const auto& response : answer) {
    for (const auto& object : response.object()) {
      msg::VurSessionMsg session;
      if (object.has_object_body() && session.ParseFromString(object.object_body())) {
        // The key is the low word alone: the controller kA is found under 0xa, which is 10. Two
        // sessions with the same low word would collapse into the later one.
        sessions[session.vur_id().right()] = session;
      }
    }
  }
  return sessions;
}

// Values are joined in as they are, without XML escaping, so they must not contain markup
// characters. An empty tnUuid leaves out the whole transportNode element, and maintenanceMode is
// written only when it is true.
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

std::string HostKeys(const std::string& infoFile, const net::testing::TestCert& host) {
  return "<configFile>" + infoFile + "</configFile><hostPrivateKeyFile>" + host.key_path +
         "</hostPrivateKeyFile><hostCertificateFile>" + host.cert_path + "</hostCertificateFile>";
}

// Sections are written even when their keys are empty, because a missing one stops the proxy:
// without ssl it reports "No such node". A test removes "<ssl/>" by its exact text, so that
// spelling must stay.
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
  using talvor::ozn::sha::TnThreatMsg;
  // The default answer can be filled in without the lock because no server is running yet to read
  // it.
  answer_.set_state(talvor::ozn::sha::TnThreatStateMsg::TN_STATE_CAUTION);
  TnThreatMsg* threat = answer_.add_threat();
  threat->set_entity_type(TnThreatMsg::THREAT_ENTITY_VM);
  threat->set_threat_type(TnThreatMsg::THREAT_NO_VIF_ATTACHMENT);
  rpc::ServerBuilder builder = provider_.rpc().NewServerBuilder();
  builder.AddListeningEndpoint(net::Endpoint(endpoint));
  builder.AddLocalEndpointId("threat-detector");
  builder.RegisterService(this, 0);
  server_.reset(builder.BuildStarted());
  provider_.RunAsync(1);
}

// Stopping the provider first ends the thread that serves calls, so the server is not released
// underneath a running GetThreatState.
FakeDetector::~FakeDetector() {
  provider_.StopAndWait();
  server_.reset();
}

namespace sha = talvor::ozn::sha;

void FakeDetector::GetThreatState(rpc::CallContext*, const sha::TnThreatStateRequestMsg&,
                                  const boost::intrusive_ptr<rpc::CallHandle<sha::TnThreatStateMsg>>& handle) {
  // Counted before the refusal is decided, so asked_ includes refused calls.
  ++asked_;
  if (refuse_) {
    handle->writer()->Error(rpc::AppStatus::NOT_FOUND("refused"));
    return;
  }
  sha::TnThreatStateMsg state;
  {
    // The answer is copied under the lock and sent after it is released, so SetAnswer is not held
    // up by the sending.
    std::lock_guard<std::mutex> lock(answerMutex_);
    state = answer_;
  }
  handle->writer()->Last(state);
}

void FakeDetector::SetAnswer(const sha::TnThreatStateMsg& answer) {
  std::lock_guard<std::mutex> lock(answerMutex_);
  answer_ = answer;
}

namespace hs = talvor::ozn::handshake;
using namespace std::chrono_literals;

FakeController::FakeController(const std::string& uuid, const std::string& master, const std::string& endpoint,
                               const net::testing::TestCert& own, const net::testing::TestCert& host, bool gateway,
                               bool reports)
    : master_(master) {
  auto context = velkdb::test::TlsContext(host, own);
  provider_.net().security_manager().reset_server_context("controller", context);
  rpc::ServerBuilder builder = provider_.rpc().NewServerBuilder();
  net::ConnectionOptions options;
  // Must be the same name under which the context was registered with the security manager above,
  // as that name is the link between the endpoint and its certificates.
  options.sctx_id = "controller";
  rpc::RpcConnectionOptions rpcOptions;
  if (gateway) rpcOptions.gateway = rpc::RpcConnectionOptions::Gateway{true, true};
  builder.AddListeningEndpoint(net::Endpoint(endpoint), options, rpcOptions);
  builder.AddLocalEndpointId(uuid);
  builder.RegisterService(this, 0);
  // With reports false the service is not offered at all, which differs from refuse_, where the
  // service is there and answers with an error.
  if (reports) builder.RegisterService(&monitor_, 0);
  server_.reset(builder.BuildStarted());
  provider_.RunAsync(1);
}

FakeController::~FakeController() {
  {
    // The kept GetMaster handles are dropped while the provider still runs. The lock is needed
    // because a handler may be adding another one, and its scope ends before the wait for the
    // provider, so such a handler can finish.
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.clear();
  }
  provider_.StopAndWait();
  server_.reset();
}

void FakeController::ExchangeVersion(
    rpc::CallContext*, const hs::VersionExchangeRequestMsg& request,
    const boost::intrusive_ptr<rpc::CallHandle<hs::VersionExchangeResponseMsg>>& handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  versions_.push_back(request);
  hs::VersionExchangeResponseMsg response;
  // Version 3 is offered whatever the request says; the request is only recorded for versions().
  response.add_supported_version()->set_major(3);
  handle->writer()->Last(response);
}

void FakeController::GetMaster(rpc::CallContext*, const hs::MastershipRequestMsg&,
                               const boost::intrusive_ptr<rpc::CallHandle<hs::MastershipResponseMsg>>& handle) {
  hs::MastershipResponseMsg response;
  *response.mutable_master_node() = UuidMsgOf(master_);
  // Next sends the master without ending the stream, as Last would, and storing the handle keeps
  // the call referenced until the controller is destroyed.
  handle->writer()->Next(response);
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.push_back(handle);
}

// Blocks the calling thread, up to 20 seconds for the stub and then for the answer. A stub that
// does not come in time gives TIMEOUT, and one that could not be created gives UNAVAILABLE.
rpc::Status FakeController::ModifyThroughProxy(const msg::ModifyRequestMsg& request) {
  rpc::StubFactory stubs(provider_.rpc(), provider_.dispatcher(), provider_.timers());
  std::promise<boost::optional<msg::VelkDb::Stub>> created;
  stubs.create<msg::VelkDb::Stub>("central-controller", "service://talvor.ozn.velkdb.VelkDb",
                                  [&created](const boost::optional<msg::VelkDb::Stub>& stub,
                                             rpc::StubCreationStatus) { created.set_value(stub); });
  auto future = created.get_future();
  if (future.wait_for(20s) != std::future_status::ready) return rpc::Status(rpc::Status::TIMEOUT, "no stub");
  auto stub = future.get();
  if (!stub) return rpc::Status(rpc::Status::UNAVAILABLE, "no stub");
  velkdb::test::Answer<msg::ModifyResponseMsg> answer;
  rpc::ClientContext context;
  context.client_id = "central-controller";
  auto handle = stub->Modify(context, &answer);
  handle->writer()->Next(request);
  // Modify takes a stream of requests, so the single one must be followed by Done to tell the
  // store that no more will come.
  handle->writer()->Done();
  return answer.Wait();
}

namespace dm = talvor::ozn::daemon;

void FakeStatusMonitor::Report(rpc::CallContext*, const dm::AgentStatusReportMsg& report,
                               const boost::intrusive_ptr<rpc::CallHandle<dm::AgentStatusResponseMsg>>& handle) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before refuse_ is looked at, so refused reports appear in reports() as well. The
    // steady clock lets a test measure the gaps between them unaffected by changes of the system
    // time.
    reports_.push_back({std::chrono::steady_clock::now(), report});
  }
  if (refuse_) {
    handle->writer()->Error(rpc::AppStatus::NOT_FOUND("refused"));
    return;
  }
  handle->writer()->Last(dm::AgentStatusResponseMsg());
}

std::vector<FakeStatusMonitor::Received> FakeStatusMonitor::reports() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy is returned, made under the lock, so the test can walk through it while further reports
  // arrive.
  return reports_;
}

std::vector<hs::VersionExchangeRequestMsg> FakeController::versions() {
  std::lock_guard<std::mutex> lock(mutex_);
  return versions_;
}

}  // namespace ozn::OznProxy::test
