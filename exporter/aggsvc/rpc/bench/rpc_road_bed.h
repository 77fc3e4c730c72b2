// What a pull over the RPC road travels through, started for its test and
// benchmark: nodeproxyd on a gateway node in a namespace of its own, a fake
// hub whose managers take the applications' handshake and call their host
// service through the proxy, and the exporter's client, message client and
// host service in this process, for a vertical that answers from a counters
// file as the test vertical does. Needs root for the namespace.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "proxy/tests/fake_hub.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/net/tests/tls_test_util.h"
#include "talvor/ozn/agg_service/messaging/agg_rpc_service.rpc.pb.h"

namespace ozn::exporter {
class AggServiceClient;
}

namespace ozn::exporter::bench {

inline constexpr const char* kRpcApp = "SimpleL2Vertical";
inline constexpr const char* kRpcHub = "00000000-0000-0000-0000-0000000000b7";

// The managers' aggregation service behind the hub: takes every
// application's handshake and answers one-way messages.
class AggManagers : public talvor::ozn::agg_service::messaging::AggSvcMpService::Service {
 public:
  void RpcMsgHandler(
      rpc::CallContext*, const talvor::ozn::messaging::GenericUnifiedMsg& request,
      const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::messaging::GenericUnifiedMsg>>& handle) override;
  void MsgHandler(rpc::CallContext*, const talvor::ozn::messaging::GenericUnifiedMsg&,
                  const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::VoidMsg>>& handle) override;
  std::atomic<int> handshakes{0};
};

class RpcRoadBed {
 public:
  typedef talvor::ozn::agg_service::messaging::AggSvcHostService::Stub HostStub;

  RpcRoadBed();
  ~RpcRoadBed();
  RpcRoadBed(const RpcRoadBed&) = delete;
  RpcRoadBed& operator=(const RpcRoadBed&) = delete;

  // False, with the reason in error(), when a part did not come up; with
  // skipped() as well when the host gives no namespaces.
  bool Start();
  const std::string& error() const { return error_; }
  bool skipped() const { return skipped_; }
  // The vertical reads its counters from this file at every pull, in the
  // bus road bed's form.
  void WriteCounters(int targets, int counters);
  // One call of the managers to the application: the answer's manager-side
  // type and payload; false with `why` when none came.
  bool Pull(const std::string& type, const std::string& body, std::string& answerType, std::string& answer,
            std::string& why);
  // The same call, its answer left as the union's bytes (as the bus road's
  // requester leaves its answer).
  bool PullUnified(const std::string& type, const std::string& body, std::string& unified, std::string& why);
  // A call the host service ends at once, for no application: the road
  // without the exporter's work. True when it ended so.
  bool BareCall();
  int handshakes() const { return managers_.handshakes.load(); }
  std::string Logs();

 private:
  bool Fail(const std::string& why);
  bool StartExporter();
  bool StartProxy();
  bool WaitForRegistration();
  bool MakeStub();
  // Calls the application's host service; the call's answer and status.
  bool Call(const std::string& app, const talvor::ozn::agg_service::messaging::AggSvcHostUnifiedMsg& host,
            const std::string& session, talvor::ozn::messaging::GenericUnifiedMsg& answer, rpc::Status& status);

  std::unique_ptr<ozn::testing::NetNamespace> ns_;
  ozn::testing::TempDir dir_{"exrpc-road"};
  net::testing::CertFactory certs_{dir_};
  net::testing::TestCert host_ = certs_.Make("host", nullptr, -60, 3600);
  net::testing::TestCert hubCert_ = certs_.Make("hub", nullptr, -60, 3600);
  OznProxy::test::Managers configuration_;
  AggManagers managers_;
  OznProxy::test::FakeHub hub_{kRpcHub, hubCert_, host_, configuration_};
  const std::string hubs_ = dir_.file("appliance-info.xml");
  std::unique_ptr<ozn::testing::Subprocess> proxy_;
  std::unique_ptr<AsioOznProvider> exporterProvider_;
  std::shared_ptr<AggServiceClient> client_;
  boost::optional<HostStub> stub_;
  uint64_t calls_ = 0;
  std::vector<std::shared_ptr<void>> unfinished_;
  std::string error_;
  bool skipped_ = false;
};

}  // namespace ozn::exporter::bench
