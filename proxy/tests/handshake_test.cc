// The handshake over the controller connection, against fake controllers
// that are real TLS peers of our RPC framework, with the sessions read back
// from a real store-server.
#include "proxy/handshake_client.h"

#include <map>
#include <mutex>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "proxy/config_manager.h"
#include "proxy/tests/proxy_test_support.h"
#include "proxy/velkdb_session.h"
#include "proxy/vur_connection.h"
#include "rpc/core/provider.h"
#include "rpc/core/server.h"
#include "rpc/net/net_provider.h"
#include "rpc/net/tests/tls_test_util.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace ozn::OznProxy::test {
namespace {

namespace hs = talvor::ozn::handshake;
namespace msg = talvor::ozn::velkdb;
using ::ozn::testing::Eventually;
using ::ozn::testing::WriteFile;
using namespace std::chrono_literals;


class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.WaitReady()) << store_.process().err();
    reader_ = std::make_unique<velkdb::test::StoreClient>(storeEndpoint_, "central-controller");
    provider_.RunAsync(2);
    WriteFile(dir_.file("proxy.xml"), ProxyConfig(HostKeys(info_, host_)));
    ASSERT_TRUE(config_->LoadProxyConfig(dir_.file("proxy.xml")));
    config_->RegisterProvider(&provider_);
    session_ = std::make_shared<VelkdbClient>(provider_, net::Endpoint(storeEndpoint_));
    config_->SetVelkdbClient(session_);
  }

  void TearDown() override {
    if (connection_) connection_->Stop();
    config_->SetVelkdbClient(nullptr);
    provider_.StopAndWait();
    handshake_.reset();
    connection_.reset();
    session_.reset();
  }

  std::string At(const char* address) { return "ssl://" + std::string(address) + ":" + std::to_string(port_); }

  void Start(const std::vector<Controller>& controllers) {
    WriteFile(info_, ControllerInfo(controllers, kNode));
    ASSERT_TRUE(config_->LoadControllerInfo(""));
    ASSERT_TRUE(config_->BuildClientSecurityContexts());
    connection_ = std::make_shared<VurConnection>(provider_.rpc(), config_);
    connection_->Start();
    handshake_ = std::make_shared<VersionMastershipHandshakeClient>(provider_.rpc(), provider_.timers(), connection_,
                                                                    config_, kNode, kNode, nullptr);
    handshake_->AddMastershipUpdateCallback([this](const std::string& master) {
      std::lock_guard<std::mutex> lock(mutex_);
      masters_.push_back(master);
    });
    handshake_->RegisterConnectionCallbacks();
    handshake_->Restart();
  }

  std::map<uint64_t, msg::VurSessionMsg> Sessions() { return StoredSessions(*reader_); }

  bool ConnectedMaster(uint64_t low) {
    return Eventually(
        [&] {
          auto sessions = Sessions();
          auto it = sessions.find(low);
          return it != sessions.end() && it->second.state() == msg::VurSessionMsg::CONNECTED && it->second.master();
        },
        30s);
  }

  std::vector<std::string> Masters() {
    std::lock_guard<std::mutex> lock(mutex_);
    return masters_;
  }

  ::ozn::testing::TempDir dir_{"proxy-handshake"};
  const std::string info_ = dir_.file("controller-info.xml");
  const std::string storeEndpoint_ = "tcp://127.0.0.1:" + std::to_string(::ozn::testing::FreeTcpPort());
  velkdb::test::ServerProcess store_{dir_.file("db"), {storeEndpoint_}};
  std::unique_ptr<velkdb::test::StoreClient> reader_;
  const uint16_t port_ = ::ozn::testing::FreeTcpPort();
  net::testing::CertFactory certs_{dir_};
  net::testing::TestCert host_ = certs_.Make("host", nullptr, -60, 3600);
  net::testing::TestCert vurA_ = certs_.Make("vur-a", nullptr, -60, 3600);
  net::testing::TestCert vurB_ = certs_.Make("vur-b", nullptr, -60, 3600);
  AsioOznProvider provider_{NoSignals()};
  std::shared_ptr<ConfigManager> config_ = std::make_shared<ConfigManager>(port_);
  std::shared_ptr<VelkdbClient> session_;
  std::shared_ptr<VurConnection> connection_;
  std::shared_ptr<VersionMastershipHandshakeClient> handshake_;
  std::mutex mutex_;
  std::vector<std::string> masters_;
};

TEST_F(HandshakeTest, TheMasterIsRecordedConnected) {
  FakeController a(kA, kA, At("127.0.0.1"), vurA_, host_);
  Start({{kA, "127.0.0.1", "", true, vurA_.cert_pem}});
  ASSERT_TRUE(ConnectedMaster(0xa));
  EXPECT_EQ(Masters(), std::vector<std::string>{kA});
  const auto versions = a.versions();
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(UuidText(versions[0].transport_node()), kNode);
  ASSERT_EQ(versions[0].supported_version_size(), 3);
  EXPECT_EQ(versions[0].supported_version(1).major(), 2u);
  EXPECT_EQ(versions[0].supported_version(1).minor(), 5u);
}

TEST_F(HandshakeTest, AnotherControllerNamedMasterTakesTheConnection) {
  FakeController a(kA, kB, At("127.0.0.1"), vurA_, host_);
  FakeController b(kB, kB, At("127.0.0.2"), vurB_, host_);
  // Whichever of the two is taken first, the session ends on B.
  Start({{kA, "127.0.0.1", "", true, vurA_.cert_pem}, {kB, "127.0.0.2", "", true, vurB_.cert_pem}});
  ASSERT_TRUE(ConnectedMaster(0xb));
  EXPECT_EQ(connection_->GetVersionMastershipClientMasterVURUuid(), kB);
  const auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions.at(0xa).state(), msg::VurSessionMsg::DISCONNECTED);
  EXPECT_FALSE(sessions.at(0xa).master());
}

TEST_F(HandshakeTest, AControllersWriteOnTheProxysConnectionReachesTheStore) {
  provider_.rpc().transport().EnableForwarding();
  FakeController a(kA, kA, At("127.0.0.1"), vurA_, host_, true);
  Start({{kA, "127.0.0.1", "", true, vurA_.cert_pem}});
  ASSERT_TRUE(ConnectedMaster(0xa));
  msg::LogSwitchConfigMsg ls;
  ls.mutable_id()->set_left(7);
  ls.mutable_id()->set_right(8);
  ls.set_vni(5001);
  const rpc::Status written = a.ModifyThroughProxy(velkdb::test::ModifyOf({&ls}));
  ASSERT_TRUE(written.ok()) << written.ToString();

  msg::GetRequestMsg get;
  get.add_object()->set_object_type(static_cast<msg::ObjectType>(velkdb::test::TypeIdOf(ls)));
  std::vector<msg::GetResponseMsg> stored;
  ASSERT_TRUE(reader_->Call(&msg::VelkDb::Stub::Get, get, &stored).ok());
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].object_size(), 1);
  msg::LogSwitchConfigMsg read;
  ASSERT_TRUE(read.ParseFromString(stored[0].object(0).object_body()));
  EXPECT_EQ(read.vni(), 5001u);
}

}  // namespace
}  // namespace ozn::OznProxy::test
