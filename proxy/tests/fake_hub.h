// The managers behind their hubs, as the node proxy meets them: each hub a
// real TLS peer of our RPC framework on loopback that announces its uuid,
// answers discovery with the managers' current configuration (or late, or
// not at all) and calls the node's messaging client service back over the
// connection the node opened.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/optional.hpp>

#include "rpc/core/server.h"
#include "rpc/core/status.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "rpc/net/tests/tls_test_util.h"
#include "talvor/ozn/sha/sha.rpc.pb.h"
#include "talvor/ozn/messaging/messaging.rpc.pb.h"

namespace ozn::OznProxy::test {

// What the managers tell the node; shared by their hubs.
class Managers {
 public:
  void Set(const talvor::ozn::messaging::ConfigurationMsg& config);
  talvor::ozn::messaging::ConfigurationMsg Get();

 private:
  std::mutex mutex_;
  talvor::ozn::messaging::ConfigurationMsg config_;
};

class FakeHub : public talvor::ozn::messaging::DiscoveryService::Service {
 public:
  // `host`: the node's certificate, the one peer admitted.
  FakeHub(std::string uuid, const net::testing::TestCert& own, const net::testing::TestCert& host,
          Managers& managers);
  ~FakeHub() override;

  void Discover(rpc::CallContext*, const talvor::ozn::messaging::DiscoveryRequestMsg&,
                const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::messaging::DiscoveryResponseMsg>>& handle)
      override;
  void RpcMsgHandler(rpc::CallContext*, const talvor::ozn::messaging::GenericUnifiedMsg& request,
                     const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::messaging::GenericUnifiedMsg>>& handle)
      override;

  // Served beside discovery from the next Start on (not owned).
  void Serve(rpc::ServiceBase* service) { extra_.push_back(service); }
  // From the next Start on, the node's connection is the hub's route to
  // endpoint ids it does not know (the node's applications), as the
  // managers' calls to them take it.
  void RouteToNode() { routeToNode_ = true; }
  // Serving starts and ends here; the port stays.
  void Start();
  void Stop();

  // The hub's entry in a configuration, with its certificate.
  void Describe(talvor::ozn::messaging::ApplProxyCfgMsg& entry, bool master) const;

  // The managers' calls over the node's connection to this hub.
  rpc::Status Heartbeat(const std::string& hash);
  rpc::Status ReassignHint();
  rpc::Status PushConfiguration(const talvor::ozn::messaging::ConfigurationMsg& config);

  const std::string& uuid() const { return uuid_; }
  uint16_t port() const { return port_; }
  // Where the managers' own calls run while the hub is started; null else.
  AsioOznProvider* provider() { return provider_.get(); }
  int discoveries() const { return discoveries_; }

  std::atomic<std::chrono::milliseconds::rep> answer_delay_ms{0};

 private:
  boost::optional<talvor::ozn::messaging::MessagingClientService::Stub> NodeStub();
  // The call's status; an answer the call has not ended by then is kept
  // until the provider stops, as the call still holds it.
  rpc::Status Await(const std::shared_ptr<void>& answer, rpc::Status status);

  const std::string uuid_;
  const net::testing::TestCert own_;
  const net::testing::TestCert host_;
  Managers& managers_;
  const uint16_t port_;
  std::unique_ptr<AsioOznProvider> provider_;
  std::unique_ptr<rpc::Server> server_;
  std::mutex mutex_;
  std::vector<std::thread> late_;
  std::vector<std::shared_ptr<void>> unfinished_;
  std::vector<rpc::ServiceBase*> extra_;
  bool routeToNode_ = false;
  std::atomic<int> discoveries_{0};
};

// The managers' system-health receiver behind a hub: keeps the low word of
// each report's object id and the caller's id, in arrival order.
class HealthReports : public talvor::ozn::sha::ShaMpService::Service {
 public:
  void RpcMsgHandler(rpc::CallContext*, const talvor::ozn::messaging::GenericUnifiedMsg&,
                     const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::messaging::GenericUnifiedMsg>>& handle)
      override;
  void MsgHandler(rpc::CallContext* context, const talvor::ozn::messaging::GenericUnifiedMsg& request,
                  const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::VoidMsg>>& handle) override;
  std::vector<uint64_t> reports();
  std::vector<std::string> callers();

 private:
  std::mutex mutex_;
  std::vector<uint64_t> reports_;
  std::vector<std::string> callers_;
};

// nodeproxyd (at `program`) on a gateway node inside `ns`: /etc holds the
// node type and the node's uuid kNode, its hub file is `hub_file` (which
// may come later), its information service on 9004 and its forwarding
// endpoint on 4096 of the namespace's loopback.
std::unique_ptr<::ozn::testing::Subprocess> StartGatewayProxy(const ::ozn::testing::NetNamespace& ns,
                                                             const ::ozn::testing::TempDir& dir,
                                                             const net::testing::TestCert& host,
                                                             const std::string& hub_file, const std::string& program);

}  // namespace ozn::OznProxy::test
