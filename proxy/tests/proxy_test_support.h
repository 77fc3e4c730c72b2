// What the node proxy's tests share: configuration files and controller
// information written as the operations agent would.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "common/testing/temp_dir.h"
#include "rpc/core/server.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/net/tests/tls_test_util.h"
#include "talvor/ozn/daemon/daemon_monitoring.rpc.pb.h"
#include "talvor/ozn/handshake/version_mastership_handshake.rpc.pb.h"
#include "talvor/ozn/velkdb/velkdb.rpc.pb.h"
#include "talvor/ozn/sha/sha.rpc.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_session.pb.h"

namespace ozn::velkdb::test {
class StoreClient;
}

namespace ozn::OznProxy::test {

// Controllers and a transport node; each controller's session is told
// apart by the low word of its uuid (0xa, 0xb, 0xc).
inline constexpr const char* kA = "00000000-0000-0000-0000-00000000000a";
inline constexpr const char* kB = "00000000-0000-0000-0000-00000000000b";
inline constexpr const char* kC = "00000000-0000-0000-0000-00000000000c";
inline constexpr const char* kNode = "00000000-0000-0000-0000-0000000000ee";
inline constexpr const char* kOtherNode = "00000000-0000-0000-0000-0000000000ef";

// The settings of a provider that leaves the signals to the test.
boost::property_tree::ptree NoSignals();

// The sessions now in the store, by the low word of their controller's uuid.
std::map<uint64_t, talvor::ozn::velkdb::VurSessionMsg> StoredSessions(velkdb::test::StoreClient& reader);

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

// The configuration keys naming the controller-information file and the
// host's key and certificate.
std::string HostKeys(const std::string& infoFile, const net::testing::TestCert& host);

// A proxy configuration with every required section; `managerKeys` and
// `endpointKeys` are XML put inside "configManager" and "endpoints".
std::string ProxyConfig(const std::string& managerKeys, const std::string& endpointKeys = "",
                        const std::string& logKeys = "");

// The host agent's threat detector on `endpoint`: answers the state
// CAUTION with one threat (or what SetAnswer gave), or an error while
// refusing.
class FakeDetector : public talvor::ozn::sha::ThreatStateService::Service {
 public:
  explicit FakeDetector(const std::string& endpoint);
  ~FakeDetector() override;
  void GetThreatState(rpc::CallContext*, const talvor::ozn::sha::TnThreatStateRequestMsg&,
                      const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::sha::TnThreatStateMsg>>& handle) override;

  void SetAnswer(const talvor::ozn::sha::TnThreatStateMsg& answer);

  std::atomic<bool> refuse_{false};
  std::atomic<int> asked_{0};

 private:
  std::mutex answerMutex_;
  talvor::ozn::sha::TnThreatStateMsg answer_;
  AsioOznProvider provider_;
  std::unique_ptr<rpc::Server> server_;
};

// A controller's receiver of agent status reports: keeps each report with
// the time it came, and answers it, or refuses it while `refuse_` is set.
class FakeStatusMonitor : public talvor::ozn::daemon::AgentStatusMonitor::Service {
 public:
  struct Received {
    std::chrono::steady_clock::time_point at;
    talvor::ozn::daemon::AgentStatusReportMsg report;
  };

  void Report(rpc::CallContext*, const talvor::ozn::daemon::AgentStatusReportMsg& report,
              const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::daemon::AgentStatusResponseMsg>>& handle)
      override;
  std::vector<Received> reports();

  std::atomic<bool> refuse_{false};

 private:
  std::mutex mutex_;
  std::vector<Received> reports_;
};

// A controller, a real TLS peer of our RPC framework: announces its uuid as
// its endpoint id and names `master` on every GetMaster stream, which it
// keeps open. With `gateway` the connection the proxy opens is this
// controller's route to the store, as it is in the field.
class FakeController : public talvor::ozn::handshake::VersionMastershipHandshake::Service {
 public:
  FakeController(const std::string& uuid, const std::string& master, const std::string& endpoint,
                 const net::testing::TestCert& own, const net::testing::TestCert& host, bool gateway = false,
                 bool reports = true);
  ~FakeController() override;

  void ExchangeVersion(
      rpc::CallContext*, const talvor::ozn::handshake::VersionExchangeRequestMsg& request,
      const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::handshake::VersionExchangeResponseMsg>>& handle)
      override;
  void GetMaster(rpc::CallContext*, const talvor::ozn::handshake::MastershipRequestMsg&,
                 const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::handshake::MastershipResponseMsg>>& handle)
      override;

  // One modify of `request` on the store, made from this side of the
  // proxy's connection.
  rpc::Status ModifyThroughProxy(const talvor::ozn::velkdb::ModifyRequestMsg& request);

  std::vector<talvor::ozn::handshake::VersionExchangeRequestMsg> versions();
  // Where the controller's own clients run: their "service://" calls take
  // the proxy's connection.
  AsioOznProvider& provider() { return provider_; }
  FakeStatusMonitor& monitor() { return monitor_; }

 private:
  const std::string master_;
  FakeStatusMonitor monitor_;
  AsioOznProvider provider_{NoSignals()};
  std::unique_ptr<rpc::Server> server_;
  std::mutex mutex_;
  std::vector<talvor::ozn::handshake::VersionExchangeRequestMsg> versions_;
  std::vector<boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::handshake::MastershipResponseMsg>>> streams_;
};

}  // namespace ozn::OznProxy::test
