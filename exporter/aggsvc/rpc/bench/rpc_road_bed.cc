#include "exporter/aggsvc/rpc/bench/rpc_road_bed.h"

#include <chrono>
#include <future>

#include "common/testing/wait.h"
#include "exporter/aggsvc/agg_service_client.h"
#include "exporter/aggsvc/base/manager_types.h"
#include "exporter/aggsvc/bench/pull_road_bed.h"
#include "exporter/aggsvc/rpc/mpa_client_agg_service.h"
#include "exporter/verticals/test/test_vertical.h"
#include "mpa/agent/node_identity.h"
#include "mpa/channel/mpa_client.h"
#include "proxy/tests/proxy_test_support.h"
#include "rpc/core/stub_factory.h"

namespace ozn::exporter::bench {

namespace {

using namespace std::chrono_literals;
namespace agg = talvor::ozn::agg_service::messaging;
namespace messaging = talvor::ozn::messaging;
namespace proxytest = OznProxy::test;

constexpr auto kAnswerWait = 20s;

// The test vertical's answers under an application name of this road.
class RoadVertical : public Vertical {
 public:
  explicit RoadVertical(const std::string& counters) : Vertical(kRpcApp, false), counters_(counters) {}
  const char* GetName() const override { return "road"; }
  void RegisterCallbacks(std::shared_ptr<AggServiceClient> client) override { counters_.RegisterCallbacks(client); }

 private:
  TestVertical counters_;
};

// The request slot of the managers' union for a pull type.
int RequestField(const std::string& type) {
  // These are protobuf field numbers, which PullUnified looks up in the host union, so they must
  // match its msg1 to msg4. Any type not named here falls to 4.
  if (type == kSummationRequestType) return 1;
  if (type == kOverwriteRequestType) return 2;
  if (type == kOnDemandRequestType) return 3;
  return 4;
}

bool Refuse(std::string& why, std::string text) {
  why = std::move(text);
  return false;
}

// Next stores the message and CallStatus then fulfils the promise. Call reads `got` only after the
// future is ready, which orders the two threads without a lock. A promise takes one value, so an
// observer serves a single call.
struct Observer : rpc::CallObserver<messaging::GenericUnifiedMsg> {
  void Next(const messaging::GenericUnifiedMsg& message) override { got = message; }
  void CallStatus(const rpc::Status& status) override { done.set_value(status); }
  messaging::GenericUnifiedMsg got;
  std::promise<rpc::Status> done;
};

}  // namespace

void AggManagers::RpcMsgHandler(rpc::CallContext*, const messaging::GenericUnifiedMsg& request,
                                const boost::intrusive_ptr<rpc::CallHandle<messaging::GenericUnifiedMsg>>& handle) {
  agg::AggSvcMpUnifiedMsg unified;
  agg::AggSvcHostUnifiedMsg answer;
  // A handshake is recognised by msg92 and answered with the same application instance, as an init
  // configuration. Any other request gets an empty union, so that its call still ends.
  if (unified.ParseFromString(request.msg()) && unified.has_msg92()) {
    answer.mutable_msg5()->set_application_instance(unified.msg92().application_instance());
    answer.set_objecttype("com.talvor.ozn.messaging.appinit.AppInitConfigMsg");
    ++handshakes;
  }
  messaging::GenericUnifiedMsg reply;
  reply.set_msg(answer.SerializeAsString());
  handle->writer()->Last(reply);
}

void AggManagers::MsgHandler(rpc::CallContext*, const messaging::GenericUnifiedMsg&,
                             const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::VoidMsg>>& handle) {
  handle->writer()->Last(talvor::ozn::VoidMsg());
}

RpcRoadBed::RpcRoadBed() = default;

// Takes the road down from its users to what they use. The stub was made on the hub's provider, so
// it goes first and the hub last. The exporter's client is closed and released before the channel,
// the proxy client and finally the provider they run on are stopped, inside the namespace they
// were started in.
RpcRoadBed::~RpcRoadBed() {
  stub_.reset();
  if (exporterProvider_) {
    std::string why;
    ns_->RunInside(
        [&] {
          if (client_) client_->CloseAggServiceClient();
          client_.reset();
          MpaClient::Stop();
          TnProxyClientCommon::uninit();
          exporterProvider_->StopAndWait(true);
        },
        &why);
  }
  if (proxy_) {
    proxy_->Kill(SIGTERM);
    proxy_->Wait(30s);
  }
  hub_.Stop();
}

bool RpcRoadBed::Fail(const std::string& why) {
  error_ = why + Logs();
  return false;
}

std::string RpcRoadBed::Logs() {
  if (!proxy_) return "";
  // Keeps the last 3000 characters: of 5000, the text from position 2000 on.
  const std::string text = proxy_->out() + proxy_->err();
  return "\nnodeproxyd: " + text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
}

bool RpcRoadBed::Start() {
  std::string why;
  ns_ = ozn::testing::NetNamespace::Create("exrpc", &why);
  if (!ns_) {
    // Lets a caller tell a machine without network namespaces from a road that failed to start.
    skipped_ = true;
    return Fail("needs network namespaces: " + why);
  }
  hub_.Serve(&managers_);
  hub_.RouteToNode();
  messaging::ConfigurationMsg config;
  hub_.Describe(*config.add_applproxy_info(), true);
  config.set_heartbeat_interval(30000);
  config.set_configuration_hash("h1");
  config.mutable_product_version()->set_major(3);
  configuration_.Set(config);
  if (!ns_->RunInside([&] { hub_.Start(); }, &why)) return Fail("the hub did not start: " + why);
  // Creates the counters file before StartExporter makes the vertical that is given its path.
  WriteCounters(0, 0);
  // Each step needs the ones before it, and the chain stops at the first failure, whose text stays
  // in error_.
  return StartExporter() && StartProxy() && WaitForRegistration() && MakeStub();
}

void RpcRoadBed::WriteCounters(int targets, int counters) { dir_.Write("counters", CountersText(targets, counters)); }

// The exporter's side, inside the namespace, as the manager starts it.
bool RpcRoadBed::StartExporter() {
  std::string why;
  bool started = false;
  ns_->RunInside(
      [&] {
        exporterProvider_ = std::make_unique<AsioOznProvider>(proxytest::NoSignals());
        exporterProvider_->RunAsync(2);
        MpaClientAggService::RegisterApplications();
        MpaClient::Start("AggSvc");
        auto vertical = std::make_shared<RoadVertical>(dir_.file("counters"));
        client_ = std::make_shared<AggServiceClient>(vertical);
        vertical->RegisterCallbacks(client_);
        // `started` turns true only when both setup and open succeed. If the namespace could not
        // be entered it stays false, so the one check at the end covers both cases.
        started = client_->SetupAggServiceClient(*exporterProvider_) == AGG_OK &&
                  client_->OpenAggServiceClient() == AGG_OK;
        TnProxyClientCommon::getInstance()->Start();
      },
      &why);
  return started || Fail("the exporter's client did not start " + why);
}

// The proxy, then the agent's hand-over of the hubs to it.
bool RpcRoadBed::StartProxy() {
  proxy_ = proxytest::StartGatewayProxy(*ns_, dir_, host_, hubs_, OZN_NODEPROXYD);
  if (!proxy_->started()) return Fail("nodeproxyd did not start: " + proxy_->error());
  // The hub file is written only once the proxy has logged that it looks for its hubs. Both waits
  // match the proxy's log text, so a change of that wording there makes the start fail after 30 or
  // 60 seconds.
  if (!proxy_->WaitForOutput("MPA: Check for VOZ config in the config file.", 30s)) {
    return Fail("nodeproxyd did not look for its hubs");
  }
  OznMpa::MpaMigrateHandler agent(hubs_, dir_.file(".appliance-info-tmp.xml"), dir_.file("decom-state"));
  uint32_t count = 0;
  if (!agent.WriteApplianceInfo(configuration_.Get(), count)) return Fail("the hub file was not written");
  if (!proxy_->WaitForOutput("MPA connection fully established", 60s)) return Fail("nodeproxyd did not reach the hub");
  return true;
}

// The application's handshake with the managers completes the registration
// its client waits for.
bool RpcRoadBed::WaitForRegistration() {
  // The channel is fetched anew at each try, since it may not exist yet at the first ones.
  const bool registered = ozn::testing::Eventually(
      [] {
        auto channel = MpaClient::GetInstance(kRpcApp);
        return channel && channel->isOznRpcEnabled() && channel->AppInitDone() && channel->acknowledged();
      },
      60s);
  return registered || Fail("the application did not register with the managers");
}

bool RpcRoadBed::MakeStub() {
  AsioOznProvider* hub = hub_.provider();
  rpc::StubFactory stubs(hub->rpc(), hub->dispatcher(), hub->timers());
  // The callback shares ownership of the promise, because the stub may still arrive after the wait
  // below has timed out and this function has returned.
  auto created = std::make_shared<std::promise<boost::optional<HostStub>>>();
  stubs.create<HostStub>("managers", std::string("ozn://") + kRpcApp,
                         [created](const boost::optional<HostStub>& stub, rpc::StubCreationStatus) {
                           created->set_value(stub);
                         });
  auto future = created->get_future();
  if (future.wait_for(30s) != std::future_status::ready) return Fail("no stub to the application");
  stub_ = future.get();
  // The callback can also deliver an empty optional, so a ready future alone does not mean there
  // is a stub.
  return stub_ || Fail("no stub to the application");
}

// False means no stub or no answer in time. A call that ended with an error status still returns
// true, so callers have to look at `status` before they use `answer`.
bool RpcRoadBed::Call(const std::string& app, const agg::AggSvcHostUnifiedMsg& host, const std::string& session,
                      messaging::GenericUnifiedMsg& answer, rpc::Status& status) {
  if (!stub_) return false;
  agg::AggSvcHostUnifiedMsg addressed = host;
  addressed.set_applicationname(app);
  messaging::GenericUnifiedMsg unified;
  unified.set_msg(addressed.SerializeAsString());
  unified.mutable_ctrlheaders()->set_sessionid(session);
  auto observer = std::make_shared<Observer>();
  rpc::ClientContext context;
  context.client_id = kRpcHub;
  stub_->RpcMsgHandler(context, unified, observer.get());
  auto done = observer->done.get_future();
  if (done.wait_for(kAnswerWait) != std::future_status::ready) {
    // The call still holds its observer.
    unfinished_.push_back(observer);
    return false;
  }
  status = done.get();
  answer = observer->got;
  return true;
}

// Success here is the NOT_FOUND status: no client is registered under this name, so the call
// covers the road without a vertical's work.
bool RpcRoadBed::BareCall() {
  agg::AggSvcHostUnifiedMsg host;
  // Marks msg2 as present though it is empty; without it the union would carry no request at all.
  host.mutable_msg2();
  host.set_objecttype(kOverwriteRequestType);
  messaging::GenericUnifiedMsg answer;
  rpc::Status status;
  return Call("AggSvc-Nowhere", host, "bare-" + std::to_string(++calls_), answer, status) &&
         status.code == rpc::Status::NOT_FOUND;
}

bool RpcRoadBed::PullUnified(const std::string& type, const std::string& body, std::string& unified,
                             std::string& why) {
  agg::AggSvcHostUnifiedMsg host;
  // Reflection picks the slot by number, so one path serves all pull types. An on-demand pull is
  // parsed into field 3.
  auto* slot = host.GetReflection()->MutableMessage(&host, host.GetDescriptor()->FindFieldByNumber(RequestField(type)));
  if (!slot->ParseFromString(body)) return Refuse(why, "the pull does not parse");
  host.set_objecttype(type);
  const std::string session = "pull-" + std::to_string(++calls_);
  messaging::GenericUnifiedMsg got;
  rpc::Status status;
  if (!Call(kRpcApp, host, session, got, status)) return Refuse(why, "no answer");
  if (!status.ok()) return Refuse(why, status.ToString());
  // The session id comes back with the answer and ties it to this call. BareCall and this method
  // draw on the same counter, so numbers do not repeat between them.
  if (got.ctrlheaders().sessionid() != session) return Refuse(why, "the answer is another call's");
  unified = std::move(*got.mutable_msg());
  return true;
}

bool RpcRoadBed::Pull(const std::string& type, const std::string& body, std::string& answerType, std::string& answer,
                      std::string& why) {
  std::string unified;
  if (!PullUnified(type, body, unified, why)) return false;
  agg::AggSvcMpUnifiedMsg reply;
  if (!reply.ParseFromString(unified)) return Refuse(why, "the answer is no union");
  if (reply.applicationname() != kRpcApp) return Refuse(why, "the answer names " + reply.applicationname());
  const int number = MpaClientAggService::FieldOfType(reply.objecttype());
  const auto* field = number ? reply.GetDescriptor()->FindFieldByNumber(number) : nullptr;
  // Reading an unset field by reflection gives the default message, which would pass for an empty
  // but valid answer. An unknown object type gives number 0 and is refused here as well.
  if (!field || !reply.GetReflection()->HasField(reply, field)) {
    return Refuse(why, "no payload for " + reply.objecttype());
  }
  answerType = reply.objecttype();
  answer = reply.GetReflection()->GetMessage(reply, field).SerializeAsString();
  return true;
}

}  // namespace ozn::exporter::bench
