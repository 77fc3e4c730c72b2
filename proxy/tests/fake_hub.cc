#include "proxy/tests/fake_hub.h"

#include <filesystem>
#include <future>

#include "common/testing/files.h"

#include "common/testing/ports.h"
#include "proxy/mpa/uuid_words.h"
#include "proxy/tests/proxy_test_support.h"
#include "rpc/core/provider.h"
#include "rpc/core/stub_factory.h"
#include "rpc/daemon/tests/daemon_test_support.h"
#include "rpc/net/net_provider.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::OznProxy::test {

namespace messaging = talvor::ozn::messaging;
using namespace std::chrono_literals;

namespace {

constexpr const char* kResponseType = "com.talvor.ozn.messaging.DiscoveryResponseMsg";
constexpr const char* kNodeService = "service://talvor.ozn.messaging.MessagingClientService";
constexpr uint32_t kLoopback = 0x7f000001;

}  // namespace

void Managers::Set(const messaging::ConfigurationMsg& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = config;
}

messaging::ConfigurationMsg Managers::Get() {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

FakeHub::FakeHub(std::string uuid, const net::testing::TestCert& own, const net::testing::TestCert& host,
                 Managers& managers)
    : uuid_(std::move(uuid)), own_(own), host_(host), managers_(managers), port_(::ozn::testing::FreeTcpPort()) {}

FakeHub::~FakeHub() { Stop(); }

void FakeHub::Start() {
  if (provider_) return;
  provider_ = std::make_unique<AsioOznProvider>(NoSignals());
  provider_->net().security_manager().reset_server_context("hub", velkdb::test::TlsContext(host_, own_));
  rpc::ServerBuilder builder = provider_->rpc().NewServerBuilder();
  net::ConnectionOptions options;
  options.sctx_id = "hub";
  rpc::RpcConnectionOptions rpcOptions;
  if (routeToNode_) rpcOptions.gateway = rpc::RpcConnectionOptions::Gateway{true, false};
  builder.AddListeningEndpoint(net::Endpoint("ssl://127.0.0.1:" + std::to_string(port_)), options, rpcOptions);
  builder.AddLocalEndpointId(uuid_);
  builder.RegisterService(this, 0);
  for (rpc::ServiceBase* service : extra_) builder.RegisterService(service, 0);
  server_.reset(builder.BuildStarted());
  provider_->RunAsync(2);
}

void FakeHub::Stop() {
  if (!provider_) return;
  provider_->StopAndWait();
  std::vector<std::thread> late;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    late.swap(late_);
  }
  for (auto& thread : late) thread.join();
  server_.reset();
  provider_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  unfinished_.clear();
}

void FakeHub::Describe(messaging::ApplProxyCfgMsg& entry, bool master) const {
  uint64_t left = 0, right = 0;
  mpa::UuidWordsFromString(uuid_, left, right);
  entry.mutable_uuid()->set_left(left);
  entry.mutable_uuid()->set_right(right);
  entry.mutable_addr()->add_ip_addresses()->set_ipv4(kLoopback);
  entry.set_port(port_);
  entry.set_certificate(own_.cert_pem);
  messaging::EntityInfoMsg* mp = entry.add_entity();
  mp->set_entity_type(messaging::EntityInfoMsg::ENTITY_MP);
  mp->set_master(master);
}

void FakeHub::Discover(rpc::CallContext*, const messaging::DiscoveryRequestMsg&,
                       const boost::intrusive_ptr<rpc::CallHandle<messaging::DiscoveryResponseMsg>>& handle) {
  handle->writer()->Error(rpc::Status(rpc::Status::UNIMPLEMENTED));
}

void FakeHub::RpcMsgHandler(rpc::CallContext*, const messaging::GenericUnifiedMsg&,
                            const boost::intrusive_ptr<rpc::CallHandle<messaging::GenericUnifiedMsg>>& handle) {
  ++discoveries_;
  messaging::FrameworkHostUnifiedMsg unified;
  unified.set_objecttype(kResponseType);
  *unified.mutable_msg1()->mutable_configuration() = managers_.Get();
  messaging::GenericUnifiedMsg generic;
  generic.set_msg(unified.SerializeAsString());
  const auto delay = std::chrono::milliseconds(answer_delay_ms.load());
  if (delay.count() == 0) {
    handle->writer()->Last(generic);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  late_.emplace_back([handle, generic, delay] {
    std::this_thread::sleep_for(delay);
    handle->writer()->Last(generic);
  });
}

boost::optional<messaging::MessagingClientService::Stub> FakeHub::NodeStub() {
  if (!provider_) return boost::none;
  rpc::StubFactory stubs(provider_->rpc(), provider_->dispatcher(), provider_->timers());
  auto created = std::make_shared<std::promise<boost::optional<messaging::MessagingClientService::Stub>>>();
  stubs.create<messaging::MessagingClientService::Stub>(
      "managers", kNodeService,
      [created](const boost::optional<messaging::MessagingClientService::Stub>& stub, rpc::StubCreationStatus) {
        created->set_value(stub);
      });
  auto future = created->get_future();
  if (future.wait_for(20s) != std::future_status::ready) return boost::none;
  return future.get();
}

rpc::Status FakeHub::Heartbeat(const std::string& hash) {
  auto stub = NodeStub();
  if (!stub) return rpc::Status(rpc::Status::UNAVAILABLE, "no stub");
  messaging::HeartbeatMsg beat;
  beat.set_configuration_hash(hash);
  auto answer = std::make_shared<daemon_testing::Answer<messaging::HeartbeatResponseMsg>>();
  stub->Heartbeat(beat, answer.get());
  return Await(answer, answer->Status());
}

rpc::Status FakeHub::ReassignHint() {
  auto stub = NodeStub();
  if (!stub) return rpc::Status(rpc::Status::UNAVAILABLE, "no stub");
  auto answer = std::make_shared<daemon_testing::Answer<talvor::ozn::VoidMsg>>();
  stub->ReassignHint(messaging::ReassignHintMsg(), answer.get());
  return Await(answer, answer->Status());
}

rpc::Status FakeHub::PushConfiguration(const messaging::ConfigurationMsg& config) {
  auto stub = NodeStub();
  if (!stub) return rpc::Status(rpc::Status::UNAVAILABLE, "no stub");
  auto answer = std::make_shared<daemon_testing::Answer<talvor::ozn::VoidMsg>>();
  stub->MessagingConfigurationUpdated(config, answer.get());
  return Await(answer, answer->Status());
}

rpc::Status FakeHub::Await(const std::shared_ptr<void>& answer, rpc::Status status) {
  if (!status.is_set()) {
    std::lock_guard<std::mutex> lock(mutex_);
    unfinished_.push_back(answer);
  }
  return status;
}

void HealthReports::RpcMsgHandler(rpc::CallContext*, const messaging::GenericUnifiedMsg&,
                                  const boost::intrusive_ptr<rpc::CallHandle<messaging::GenericUnifiedMsg>>& handle) {
  handle->writer()->Last(messaging::GenericUnifiedMsg());
}

void HealthReports::MsgHandler(rpc::CallContext* context, const messaging::GenericUnifiedMsg& request,
                               const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::VoidMsg>>& handle) {
  talvor::ozn::sha::ShaReportMpUnifiedMsg report;
  report.ParseFromString(request.msg());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(report.msg1().oid().right());
    callers_.push_back(context->server_context.client_id);
  }
  handle->writer()->Last(talvor::ozn::VoidMsg());
}

std::vector<uint64_t> HealthReports::reports() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

std::vector<std::string> HealthReports::callers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return callers_;
}

std::unique_ptr<::ozn::testing::Subprocess> StartGatewayProxy(const ::ozn::testing::NetNamespace& ns,
                                                             const ::ozn::testing::TempDir& dir,
                                                             const net::testing::TestCert& host,
                                                             const std::string& hub_file, const std::string& program) {
  using ::ozn::testing::WriteFile;
  const std::string etc = dir.file("etc");
  std::filesystem::create_directories(etc + "/up/talvor/ozn");
  std::filesystem::create_directories(etc + "/work");
  std::filesystem::create_directories(dir.file("run"));
  WriteFile(etc + "/up/ozn_issue", "node-type: ozn-skygate\n");
  WriteFile(etc + "/up/talvor/ozn/host-cfg.xml", std::string("<config><uuid>") + kNode + "</uuid></config>");
  const std::string info = dir.file("controller-info.xml");
  WriteFile(info, ControllerInfo({{kA, "127.0.0.1", "", true, host.cert_pem}}, kNode));
  const std::string config = dir.file("nodeproxyd.xml");
  WriteFile(config, ProxyConfig("<configFile>" + info + "</configFile><hostPrivateKeyFile>" + host.key_path +
                                    "</hostPrivateKeyFile><hostCertificateFile>" + host.cert_path +
                                    "</hostCertificateFile>",
                                "<local>tcp://127.0.0.1:4097</local><tcpForwarding/>", "<level>4</level>"));
  return std::make_unique<::ozn::testing::Subprocess>(ns.Exec(
      {"unshare", "--mount", "sh", "-c",
       "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$1\"/up,workdir=\"$1\"/work /etc && "
       "mount --bind \"$2\" /run && exec \"$3\" -c \"$4\" -m \"$5\"",
       "sh", etc, dir.file("run"), program, config, hub_file}));
}

}  // namespace ozn::OznProxy::test
