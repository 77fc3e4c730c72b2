#include "proxy/tests/fake_hub.h"

#include <future>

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
  builder.AddListeningEndpoint(net::Endpoint("ssl://127.0.0.1:" + std::to_string(port_)), options,
                               rpc::RpcConnectionOptions());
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
  daemon_testing::Answer<messaging::HeartbeatResponseMsg> answer;
  stub->Heartbeat(beat, &answer);
  return answer.Status();
}

rpc::Status FakeHub::ReassignHint() {
  auto stub = NodeStub();
  if (!stub) return rpc::Status(rpc::Status::UNAVAILABLE, "no stub");
  daemon_testing::Answer<talvor::ozn::VoidMsg> answer;
  stub->ReassignHint(messaging::ReassignHintMsg(), &answer);
  return answer.Status();
}

rpc::Status FakeHub::PushConfiguration(const messaging::ConfigurationMsg& config) {
  auto stub = NodeStub();
  if (!stub) return rpc::Status(rpc::Status::UNAVAILABLE, "no stub");
  daemon_testing::Answer<talvor::ozn::VoidMsg> answer;
  stub->MessagingConfigurationUpdated(config, &answer);
  return answer.Status();
}

}  // namespace ozn::OznProxy::test
