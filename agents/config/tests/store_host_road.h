// A road from a store-server to a running hxkhost: the store and the host
// started by the test, one logical switch port bound to the host's one vNIC
// (vif-1 on "port:0x4000001"), the controller's writes and the host's admin
// socket. The agent in between is the test's own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agents/config/statecache/types.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/files.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "platform/hxktest/admin_client.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent::testing::road {

namespace v = talvor::ozn::velkdb;
using namespace std::chrono_literals;

// hxkhost numbers ports from 0x4000001 in connect order.
inline constexpr const char* kPort = "port:0x4000001";

inline v::UuidMsg Id(uint64_t n) {
  v::UuidMsg id;
  id.set_left(0x1111);
  id.set_right(n);
  return id;
}

inline v::TransportNodeConfigMsg Node() {
  v::TransportNodeConfigMsg tn;
  *tn.mutable_id() = Id(900);
  auto* sw = tn.add_transport_switch();
  sw->set_transport_switch_name("hs0");
  *sw->add_transport_zone_id() = Id(800);
  return tn;
}

inline v::LogSwitchConfigMsg Switch(uint32_t vni) {
  v::LogSwitchConfigMsg ls;
  *ls.mutable_id() = Id(1);
  ls.set_vni(vni);
  ls.set_replication_mode(v::REPLICATION_MODE_SOURCE_NODE);
  ls.set_admin_state_up(true);
  *ls.mutable_transportzone_id() = Id(800);
  ls.set_type(v::LogSwitchConfigMsg::DEFAULT);
  return ls;
}

inline v::LogSwitchPortConfigMsg Port(bool up = true) {
  v::LogSwitchPortConfigMsg lsp;
  *lsp.mutable_id() = Id(2);
  *lsp.mutable_log_switch_id() = Id(1);
  lsp.mutable_attachment()->mutable_vif_attachment()->set_vif_id("vif-1");
  lsp.mutable_attachment()->mutable_vif_attachment()->set_type(v::LogSwitchPortVifAttachmentMsg::INDEPENDENT);
  lsp.set_admin_state_up(up);
  return lsp;
}

// The admin socket's "ok 0x..." form of a value.
inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = "ok 0x";
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

class StoreHostRoad : public ::testing::Test {
 protected:
  // `modules`: the host's module list; `workThreads`: the work group's.
  StoreHostRoad(const char* name, const std::string& modules, int32_t workThreads = 6)
      : dir_(name),
        root_(dir_.file("hxk")),
        endpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())),
        workers_(2, workThreads),
        provider_(NoSignals()) {
    ::setenv("HXK_ROOT", root_.c_str(), 1);
    provider_.RunAsync(2);
    // The port's switch id is the logical port's id; its vNIC connects
    // with the VIF id the port is bound to.
    ozn::testing::WriteFile(dir_.file("host.yaml"),
                            "name: host-1\nroot: " + root_ +
                                "\npcpus: 4\nmachineMemory: 32G\n"
                                "modulePath: [" HXK_MODULE_DIR "]\n"
                                "netstacks: [{name: corvane, netns: \"\"}]\n"
                                "portsets:\n  - name: vs0\n    gnsId: hs0\n"
                                "    ports: [{name: vm1.eth0, zvPort: " +
                                UuidMsgToString(Id(2)) +
                                ", vifId: vif-1, mac: \"02:00:00:00:20:01\"}]\n"
                                "modules: [" +
                                modules + "]\n");
  }
  // After the test's own teardown has stopped its agent.
  ~StoreHostRoad() override {
    controller_.reset();
    provider_.StopAndWait();
    StopHost();
    ::unsetenv("HXK_ROOT");
  }

  void StartStore() {
    store_ = std::make_unique<ozn::velkdb::test::ServerProcess>(dir_.file("db"), std::vector<std::string>{endpoint_});
    ASSERT_TRUE(store_->WaitReady(60s)) << store_->process().err();
  }
  void StopStore() {
    store_->process().Kill(SIGKILL);
    ASSERT_TRUE(store_->process().Wait(30s));
  }
  // The host with port-state tracking on for its switch, so the
  // port-control module takes up the connected vNIC.
  void StartHost() {
    host_ = std::make_unique<ozn::testing::Subprocess>(
        std::vector<std::string>{HXKHOST_PATH, "--config", dir_.file("host.yaml")});
    ASSERT_TRUE(host_->WaitForOutput("hxkhost ready", 60s)) << host_->err();
    EXPECT_EQ(Ask("property set vs0 com.talvor.ozn.kcp.enable true"), "ok");
  }
  void StopHost() {
    if (!host_) return;
    host_->Kill(SIGTERM);
    EXPECT_TRUE(host_->Wait(60s));
    EXPECT_EQ(host_->exit_code(), 0) << host_->err();
    host_.reset();
  }
  std::string Ask(const std::string& request) {
    hxk::test::AdminClient admin(root_ + "/host.sock");
    if (!admin.connected()) return "<no admin socket>";
    admin.SetTimeout(30s);
    return admin.Ask(request);
  }
  bool PropertyIs(const char* key, const std::string& want) {
    return ozn::testing::Eventually([&] { return Ask(std::string("property get ") + kPort + " " + key) == want; },
                                    60s);
  }

  // The controller's writes (whole objects) or deletes, as "central-controller".
  void Write(const std::vector<const google::protobuf::Message*>& objects, bool erase = false) {
    if (!controller_) {
      controller_ = std::make_shared<ozn::velkdb::VelkDbClient>("central-controller", ozn::net::Endpoint(endpoint_),
                                                                provider_, nullptr, true, true, false);
      controller_->StartAsync();
    }
    const v::ModifyRequestMsg request = ozn::velkdb::test::ModifyOf(objects, erase);
    std::atomic<bool> done{false};
    controller_->Modify({request}, [&] { done = true; });
    ASSERT_TRUE(ozn::testing::Eventually([&] { return done.load(); }, 60s));
  }

  ozn::testing::TempDir dir_;
  const std::string root_;
  const std::string endpoint_;
  ScopedWorkers workers_;
  ozn::AsioOznProvider provider_;
  std::unique_ptr<ozn::velkdb::test::ServerProcess> store_;
  std::unique_ptr<ozn::testing::Subprocess> host_;
  std::shared_ptr<ozn::velkdb::VelkDbClient> controller_;
};

}  // namespace CfgAgent::testing::road
