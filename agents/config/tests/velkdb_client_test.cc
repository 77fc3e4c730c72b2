// The agent's store client: batch finishing as one table, the update intake
// and transaction ends driven directly, and the whole client against a real
// store-server (monitors, full synchronisation after a restart, write-back).
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "agents/config/dispatch/state_cache_observer.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/row_printer.h"
#include "agents/config/store/decoder.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/velkdb/velkdb_ops_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_corvane.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_l3.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_corvane.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_group.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_serviceinsertion.pb.h"

namespace CfgAgent {

namespace {

namespace v = talvor::ozn::velkdb;
using namespace std::chrono_literals;
using ozn::testing::Eventually;

std::string Uuid(uint64_t n) { return SerializeUuid(0, n); }
VelkDBUpdateMsg Row(uint32_t type, const std::string& id, uint32_t op, uint32_t prop = 0, const std::string& value = "") {
  return VelkDBUpdateMsg(type, id, op, prop, value);
}
std::string Members(uint64_t container, std::initializer_list<uint64_t> ports) {
  v::ContainerMsg m;
  m.mutable_id()->ParseFromString(Uuid(container));
  for (uint64_t p : ports) m.add_logical_switch_port()->ParseFromString(Uuid(p));
  return m.SerializeAsString();
}

// ---- batch finishing -------------------------------------------------------------------

TEST(BatchFinishingTest, MergeMapAndOrder) {
  const uint32_t U = OPERATION_UPDATE, D = OPERATION_DELETE, A = OPERATION_APPEND, R = OPERATION_REMOVE;
  const std::string id = Uuid(1), x = "x", y = "y";
  struct Case {
    const char* name;
    std::vector<BatchMap> before;  // transactions finished first (container members)
    BatchMap in;
    BatchMap want;
    size_t errors = 0;  // same-operation lines
  };
  const std::vector<Case> cases = {
      {"append then remove cancel", {}, {{L3CACHE, {Row(FIB, id, A, L3_FIB_NEXT_HOP, x), Row(FIB, id, R, L3_FIB_NEXT_HOP, x)}}},
       {{L3CACHE, {}}}},
      {"remove then append cancel; another value stays",
       {},
       {{L3CACHE, {Row(ARP_TABLE_CONFIG, id, R, L3_ARP_ENTRY, x), Row(ARP_TABLE_CONFIG, id, A, L3_ARP_ENTRY, y),
                   Row(ARP_TABLE_CONFIG, id, A, L3_ARP_ENTRY, x)}}},
       {{L3CACHE, {Row(ARP_TABLE_CONFIG, id, A, L3_ARP_ENTRY, y)}}}},
      {"append, remove, append: the last stays",
       {},
       {{L3CACHE, {Row(FIB, id, A, 402, x), Row(FIB, id, R, 402, x), Row(FIB, id, A, 402, x)}}},
       {{L3CACHE, {Row(FIB, id, A, 402, x)}}}},
      {"two appends stay, one error line",
       {},
       {{L3CACHE, {Row(FIB, id, A, 402, x), Row(FIB, id, A, 402, x)}}},
       {{L3CACHE, {Row(FIB, id, A, 402, x), Row(FIB, id, A, 402, x)}}},
       1},
      {"two appends then a remove: the remove cancels the second, the first stays",
       {},
       {{L3CACHE, {Row(FIB, id, A, 402, x), Row(FIB, id, A, 402, x), Row(FIB, id, R, 402, x), Row(FIB, id, R, 402, y)}}},
       {{L3CACHE, {Row(FIB, id, A, 402, x), Row(FIB, id, R, 402, y)}}},
       1},
      {"L2 update and delete of one element cancel, across property types",
       {},
       {{L2CACHE, {Row(LOG_SWITCH_FIB, id, D, L2_VTEP, x), Row(ROUTING_DOMAIN_FIB, Uuid(2), U, L2_VTEP, x),
                   Row(LOG_SWITCH_FIB, id, U, L2_VM_IP, x)}}},
       {{L2CACHE, {Row(ROUTING_DOMAIN_FIB, Uuid(2), U, L2_VTEP, x)}}}},
      {"other types never merge",
       {},
       {{L2CACHE, {Row(VTEP_GROUP, "1", U, L2_VTEP_GROUP, x), Row(VTEP_GROUP, "1", D, L2_VTEP_GROUP, x)}},
        {L3CACHE, {Row(LOG_ROUTER_CONFIG, id, U, 0, x), Row(LOG_ROUTER_CONFIG, id, D, 0, x)}},
        {DFW, {Row(FIB, id, A, 402, x), Row(FIB, id, R, 402, x)}}},
       {{L2CACHE, {Row(VTEP_GROUP, "1", U, L2_VTEP_GROUP, x), Row(VTEP_GROUP, "1", D, L2_VTEP_GROUP, x)}},
        {L3CACHE, {Row(LOG_ROUTER_CONFIG, id, U, 0, x), Row(LOG_ROUTER_CONFIG, id, D, 0, x)}},
        {DFW, {Row(FIB, id, A, 402, x), Row(FIB, id, R, 402, x)}}}},
      {"a first member gives the container's object and member rows",
       {},
       {{CONFIGCACHE, {Row(ENTITY_GROUP_RELATION, Uuid(5), U, CONTINER_LOGICAL_SWITCH_PORT, Uuid(10))}}},
       {{CONFIGCACHE,
         {Row(CONTAINER, Uuid(10), U), Row(CONTAINER, Uuid(10), U, CONTINER_LOGICAL_SWITCH_PORT, Members(10, {5}))}}}},
      {"members kept across transactions; the last one leaving deletes the container",
       {{{CONFIGCACHE, {Row(ENTITY_GROUP_RELATION, Uuid(5), U, 500, Uuid(10)),
                        Row(ENTITY_GROUP_RELATION, Uuid(6), U, 500, Uuid(10))}}}},
       {{CONFIGCACHE, {Row(ENTITY_GROUP_RELATION, Uuid(5), D, 500, Uuid(10)), Row(LOG_SWITCH_CONFIG, id, U)}}},
       {{CONFIGCACHE, {Row(LOG_SWITCH_CONFIG, id, U), Row(CONTAINER, Uuid(10), U),
                       Row(CONTAINER, Uuid(10), U, 500, Members(10, {6}))}}}},
      {"a member added twice is listed twice; one delete takes both",
       {{{CONFIGCACHE, {Row(ENTITY_GROUP_RELATION, Uuid(5), U, 500, Uuid(10)),
                        Row(ENTITY_GROUP_RELATION, Uuid(5), U, 500, Uuid(10))}}}},
       {{CONFIGCACHE, {Row(ENTITY_GROUP_RELATION, Uuid(5), D, 500, Uuid(10))}}},
       {{CONFIGCACHE, {Row(CONTAINER, Uuid(10), D)}}}},
      {"deletes first, otherwise in order",
       {},
       {{CONFIGCACHE, {Row(LOG_SWITCH_CONFIG, Uuid(1), U), Row(LOG_SWITCH_CONFIG, Uuid(2), D),
                       Row(LOG_SWITCH_CONFIG, Uuid(3), U), Row(LOG_SWITCH_CONFIG, Uuid(4), D)}}},
       {{CONFIGCACHE, {Row(LOG_SWITCH_CONFIG, Uuid(2), D), Row(LOG_SWITCH_CONFIG, Uuid(4), D),
                       Row(LOG_SWITCH_CONFIG, Uuid(1), U), Row(LOG_SWITCH_CONFIG, Uuid(3), U)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::intrusive_ptr<VelkdbClient> client(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
    auto finish = [&](BatchMap batch) {
      client->MergeUpdates(batch);
      client->RevertUPMContainerMapping(batch);
      VelkdbClient::SortConfigCacheUpdates(batch);
      return batch;
    };
    for (const BatchMap& b : c.before) finish(b);
    ozn::testing::LogCapture capture;
    BatchMap out = finish(c.in);
    std::string log = capture.Stop();
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(ozn::testing::CountOf(log, "VelkdbClient: find the same velkdb update"), c.errors) << log;
  }
}

// ---- intake without a store -------------------------------------------------------------

v::MonitorUpdateMsg SetOf(v::ObjectType type, const google::protobuf::Message& value,
                          const google::protobuf::Message& op) {
  v::MonitorUpdateMsg u;
  u.set_object_type(type);
  u.set_value(value.SerializeAsString());
  u.set_op_msg(op.SerializeAsString());
  return u;
}

class IntakeTest : public ::testing::Test {
 protected:
  IntakeTest() : queue_(std::make_shared<DispatchQueue>()), client_(new VelkdbClient(queue_, nullptr)) {}
  std::unique_ptr<Batch> Next() {
    EXPECT_EQ(queue_->size(), 1u);
    return std::unique_ptr<Batch>(queue_->Get());
  }
  v::MonitorUpdateMsg Switch(uint64_t n) {
    v::LogSwitchConfigMsg ls;
    ls.mutable_id()->set_right(n);
    ls.set_vni(5000 + n);
    v::LogSwitchConfigOpMsg op;
    op.mutable_self()->set_op(v::OpMsg::SET);
    return SetOf(v::LOG_SWITCH_CONFIG, ls, op);
  }

  std::shared_ptr<DispatchQueue> queue_;
  boost::intrusive_ptr<VelkdbClient> client_;
};

TEST_F(IntakeTest, FullSyncOncePerConnectionAndDeltasOtherwise) {
  EXPECT_EQ(client_->GetLastUpdateTime(), 0u);
  // Before the first UP: a delta, and the full sync is still to come.
  client_->MonitorUpdateCB(Switch(1));
  client_->MonitorBarrierCB();
  auto b = Next();
  EXPECT_FALSE(b->second);
  EXPECT_EQ(b->first.size(), 1u);
  EXPECT_EQ(b->first.at(CONFIGCACHE).size(), 14u);
  EXPECT_GT(client_->GetLastUpdateTime(), 0u);

  // Rows left open by a disconnection go with the full sync after it.
  client_->MonitorUpdateCB(Switch(2));
  client_->ChannelStatusCB(true);
  client_->MonitorBarrierCB();
  b = Next();
  EXPECT_TRUE(b->second);
  EXPECT_EQ(b->first.size(), 9u) << "a full sync names every component";
  EXPECT_EQ(b->first.at(CONFIGCACHE).size(), 14u);
  EXPECT_TRUE(b->first.at(IDS).empty());

  // An update without value, and a transaction of nothing: an empty delta.
  v::MonitorUpdateMsg bare;
  bare.set_object_type(v::LOG_SWITCH_CONFIG);
  client_->MonitorUpdateCB(bare);
  client_->MonitorBarrierCB();
  b = Next();
  EXPECT_FALSE(b->second);
  EXPECT_TRUE(b->first.empty());

  client_->ChannelStatusCB(false);
  client_->ChannelStatusCB(true);
  client_->MonitorBarrierCB();
  EXPECT_TRUE(Next()->second);
  client_->MonitorBarrierCB();
  EXPECT_FALSE(Next()->second);
}

TEST_F(IntakeTest, RowsGoToEveryComponentOfTheirType) {
  ozn::testing::LogCapture capture;
  v::MonitorUpdateMsg invalid = Switch(1);
  invalid.set_object_type(v::INVALID_OBJECT_TYPE);
  client_->MonitorUpdateCB(invalid);
  EXPECT_NE(capture.Stop().find("VelkdbClient: received INVALID type msg from VelkDB"), std::string::npos);

  v::TransportNodeConfigMsg tn;
  tn.mutable_id()->set_right(3);
  v::TransportNodeConfigOpMsg tnOp;
  tnOp.mutable_self()->set_op(v::OpMsg::SET);
  client_->MonitorUpdateCB(SetOf(v::TRANSPORT_NODE_CONFIG, tn, tnOp));
  v::GlobalConfigMsg global;
  v::GlobalConfigOpMsg globalOp;
  globalOp.mutable_self()->set_op(v::OpMsg::SET);
  client_->MonitorUpdateCB(SetOf(v::GLOBAL_CONFIG, global, globalOp));
  v::ContainerMsg container;
  container.mutable_id()->set_right(9);
  container.add_logical_switch_port()->set_right(4);
  v::ContainerOpMsg containerOp;
  containerOp.mutable_self()->set_op(v::OpMsg::SET);
  client_->MonitorUpdateCB(SetOf(v::CONTAINER, container, containerOp));
  client_->MonitorBarrierCB();
  auto b = Next();
  // The node's rows as the decoder makes them: to CONFIGAPP in order, to
  // CONFIGCACHE with the container's two rows and deletes first.
  UpdateList node;
  Decoder::DecodeTransportNodeConfig(SetOf(v::TRANSPORT_NODE_CONFIG, tn, tnOp), node);
  UpdateList app = node;
  app.push_back(b->first.at(CONFIGAPP).back());
  EXPECT_EQ(b->first.at(CONFIGAPP), app);
  EXPECT_EQ(b->first.at(CONFIGAPP).back().objectType, GLOBAL_CONFIG);
  BatchMap cache{{CONFIGCACHE, node}};
  cache[CONFIGCACHE].emplace_back(CONTAINER, container.id().SerializeAsString(), OPERATION_UPDATE, 0, "");
  v::ContainerMsg ports;
  *ports.mutable_logical_switch_port() = container.logical_switch_port();
  cache[CONFIGCACHE].emplace_back(CONTAINER, container.id().SerializeAsString(), OPERATION_UPDATE,
                                  CONTINER_LOGICAL_SWITCH_PORT, ports.SerializeAsString());
  VelkdbClient::SortConfigCacheUpdates(cache);
  EXPECT_EQ(b->first.at(CONFIGCACHE), cache[CONFIGCACHE]);
  for (ComponentType c : {L3CACHE, L2APP, DFW, IDS}) EXPECT_EQ(b->first.at(c).front().objectType, GLOBAL_CONFIG);
  EXPECT_EQ(b->first.at(DFW).size(), 2u) << "the global row and the whole container";
  EXPECT_EQ(b->first.at(DFW).back(), Row(CONTAINER, container.id().SerializeAsString(), OPERATION_UPDATE, 0,
                                         container.SerializeAsString()));
  EXPECT_EQ(b->first.at(LB).size(), 1u);
}

// ---- against a store-server ---------------------------------------------------------------

boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : dir_("cfgagent-store"),
        endpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())),
        workers_(0, 3),
        provider_(NoSignals()) {
    provider_.RunAsync(2);
  }
  ~StoreTest() override {
    if (agent_) agent_->Stop();
    if (queue_) queue_->Close();
    agent_.reset();
    controller_.reset();
    provider_.StopAndWait();
  }

  void StartServer() {
    server_ = std::make_unique<ozn::velkdb::test::ServerProcess>(dir_.file("db"), std::vector<std::string>{endpoint_});
    ASSERT_TRUE(server_->WaitReady()) << server_->process().err();
  }
  void StartAgent() {
    queue_ = std::make_shared<DispatchQueue>();
    agent_.reset(new VelkdbClient(queue_, &provider_, endpoint_));
    agent_->Start();
  }
  // The controllers' writes, as "central-controller".
  void Write(const std::vector<const google::protobuf::Message*>& objects, bool erase = false) {
    if (!controller_) {
      controller_ = std::make_shared<ozn::velkdb::VelkDbClient>("central-controller", ozn::net::Endpoint(endpoint_),
                                                                provider_, nullptr, true, true, false);
      controller_->StartAsync();
    }
    v::ModifyRequestMsg request;
    request.set_sync(true);
    for (const auto* o : objects) {
      const uint32_t type = ozn::velkdb::test::TypeIdOf(*o);
      if (erase) {
        auto* d = request.add_modify()->mutable_delete_()->mutable_object();
        d->set_object_type(static_cast<v::ObjectType>(type));
        d->set_embedded_id(o->SerializeAsString());
      } else {
        auto* p = request.add_modify()->mutable_put()->mutable_object();
        p->set_object_type(static_cast<v::ObjectType>(type));
        p->set_object_body(o->SerializeAsString());
      }
    }
    std::atomic<bool> done{false};
    controller_->Modify({request}, [&] { done = true; });
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
  }
  // The next batch the agent pushes.
  std::unique_ptr<Batch> NextBatch() {
    std::unique_ptr<Batch> b;
    EXPECT_TRUE(Eventually([&] { return queue_->size() > 0; }, 30s));
    if (queue_->size() > 0) b.reset(queue_->Get());
    return b;
  }

  ozn::testing::TempDir dir_;
  const std::string endpoint_;
  testing::ScopedWorkers workers_;
  ozn::AsioOznProvider provider_;
  std::unique_ptr<ozn::velkdb::test::ServerProcess> server_;
  std::shared_ptr<DispatchQueue> queue_;
  boost::intrusive_ptr<VelkdbClient> agent_;
  std::shared_ptr<ozn::velkdb::VelkDbClient> controller_;
};

TEST_F(StoreTest, MonitorsFeedBatchesAndARestartBringsAFullSync) {
  StartServer();
  v::LogSwitchConfigMsg ls;
  ls.mutable_id()->set_right(1);
  ls.set_vni(5001);
  Write({&ls});
  StartAgent();
  // The initial dump is the first transaction: the full sync.
  std::unique_ptr<Batch> b = NextBatch();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->second);
  EXPECT_EQ(b->first.size(), 9u);
  EXPECT_EQ(b->first.at(CONFIGCACHE).size(), 14u);

  // A forwarding table gains a VTEP: one element row, the object untouched.
  v::LogSwitchFibMsg fib;
  fib.mutable_id()->set_right(1);
  fib.add_vtep()->mutable_vtep_label()->set_label(7);
  Write({&fib});
  b = NextBatch();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->second);
  ASSERT_EQ(b->first.count(L2CACHE), 1u);
  UpdateList l2 = b->first.at(L2CACHE);
  ASSERT_FALSE(l2.empty());
  EXPECT_EQ(l2.back(), Row(LOG_SWITCH_FIB, fib.id().SerializeAsString(), OPERATION_UPDATE, L2_VTEP,
                           fib.vtep(0).SerializeAsString()));
  fib.add_vtep()->mutable_vtep_label()->set_label(8);
  Write({&fib});
  b = NextBatch();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first.at(L2CACHE), (UpdateList{Row(LOG_SWITCH_FIB, fib.id().SerializeAsString(), OPERATION_UPDATE,
                                                  L2_VTEP, fib.vtep(1).SerializeAsString())}));

  // Corvane global settings bring the VIF monitor; Stop takes every copy.
  const size_t statements = agent_->RegisteredStatementCount();
  EXPECT_EQ(statements, 40u);
  v::CorvaneChannelGlobalConfigMsg corvane;
  corvane.set_id(1);
  corvane.set_vlan_tag(4);
  v::ModifyRequestMsg local;
  auto* put = local.add_modify()->mutable_put()->mutable_object();
  put->set_object_type(v::CORVANE_CHANNEL_GLOBAL_CONFIG);
  put->set_object_body(corvane.SerializeAsString());
  agent_->PutMessageList({local});  // local/ is the agent's to write
  b = NextBatch();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first.at(CONFIGAPP).front().objectType, CORVANE_CHANNEL_GLOBAL_CONFIG);
  EXPECT_EQ(agent_->RegisteredStatementCount(), 41u);

  // The store goes away and comes back: the next batch with rows is a full
  // sync. (The VIF monitor's set-up on its empty type may end one empty
  // transaction before.)
  server_->process().Kill(SIGKILL);
  ASSERT_TRUE(server_->process().Wait(10s));
  StartServer();
  for (b = NextBatch(); b && !b->second && b->first.empty();) b = NextBatch();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->second);
  EXPECT_EQ(b->first.size(), 9u);
  EXPECT_EQ(b->first.at(CONFIGCACHE).size(), 14u);
}

// A second client that watches what the agent writes of `types`: the names
// of the types of the objects it saw, in order.
class Watcher {
 public:
  Watcher(ozn::AsioOznProvider& provider, const std::string& endpoint, const std::vector<v::ObjectType>& types)
      : client_(std::make_shared<ozn::velkdb::VelkDbClient>("stats-exporter", ozn::net::Endpoint(endpoint), provider,
                                                            nullptr, true, true, false)) {
    client_->RegisterMonitorCallback(
        7,
        [this](const v::MonitorUpdateMsg& u) {
          std::lock_guard<std::mutex> lock(mutex_);
          // The set-up on an empty type brings one update without a value.
          if (u.has_value()) seen_.push_back(u);
        },
        [] {}, 1);
    std::vector<v::MonitorStatementMsg> statements;
    for (v::ObjectType t : types) {
      v::MonitorStatementMsg s;
      s.mutable_object()->set_object_type(t);
      statements.push_back(s);
    }
    client_->ConfigureMonitor(statements, {}, 7, 1);
    client_->AddChannelStatusCallback([this](bool u) {
      std::lock_guard<std::mutex> lock(mutex_);
      up_ = u;
    });
    client_->StartAsync();
  }
  bool Up() {
    return Eventually([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return up_;
    });
  }
  std::vector<v::MonitorUpdateMsg> Seen(size_t atLeast) {
    Eventually([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return seen_.size() >= atLeast;
    });
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::vector<std::string> SeenTypes(size_t atLeast) {
    std::vector<std::string> types;
    for (const auto& u : Seen(atLeast)) types.push_back(ObjTypeToString(u.object_type()));
    return types;
  }

 private:
  std::shared_ptr<ozn::velkdb::VelkDbClient> client_;
  std::mutex mutex_;
  std::vector<v::MonitorUpdateMsg> seen_;
  bool up_ = false;
};

TEST_F(StoreTest, WritersReachTheStore) {
  StartServer();
  StartAgent();
  ASSERT_TRUE(NextBatch());  // connected: the (empty) full sync
  Watcher watcher(provider_, endpoint_, {v::PROCESSED_BARRIER, v::RUNTIME_STATUS, v::SI_SERVICE_VM_STATUS});
  ASSERT_TRUE(watcher.Up());
  agent_->WriteProcessedBarrier(3, 42);
  agent_->WriteRuntimeStatus(1, {});
  agent_->WriteSiServiceVmStatus("vif-1", false);
  {
    // The library may send the three in one transaction, which the store
    // reports in its own order: the queue's order is WritersTest's.
    std::vector<std::string> seen = watcher.SeenTypes(3);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"PROCESSED_BARRIER", "RUNTIME_STATUS", "SI_SERVICE_VM_STATUS"}));
  }
  // The write loop ends at Stop; what was queued before still goes out.
  agent_->Stop();
  ozn::testing::LogCapture capture;
  agent_->WriteProcessedBarrier(3, 43);
  EXPECT_NE(capture.Stop().find("VelkdbClient: Fail to put message list into velkdb write queue"), std::string::npos);
}

// Rows the store would refuse (a VIF report without its VIF id, a switch
// state without its id, a body that does not parse) would make it refuse
// the whole call, which ends the agent: they are left out with an error
// line, and the rest of the list, and the lists after it, reach the store.
TEST_F(StoreTest, WritesTheStoreWouldRefuseAreLeftOut) {
  StartServer();
  StartAgent();
  ASSERT_TRUE(NextBatch());
  Watcher watcher(provider_, endpoint_, {v::VIF_STATE, v::PROCESSED_BARRIER});
  ASSERT_TRUE(watcher.Up());
  ozn::testing::LogCapture log;
  v::VifStateMsg macs;
  macs.set_id("");
  macs.add_vif_mac()->set_mac(0x020000000001);
  ModifyRequestList writes = StateCacheObserver::BuildVifStateRequests(
      {Row(VIF_STATE, "", OPERATION_UPDATE), Row(VIF_STATE, "", OPERATION_UPDATE, VIF_MAC, macs.SerializeAsString()),
       Row(VIF_STATE, "vif-1", OPERATION_UPDATE), Row(VIF_STATE, "", OPERATION_DELETE)},
      false);
  for (const auto& r : StateCacheObserver::BuildL2Requests({Row(LOG_SWITCH_STATE, "", OPERATION_UPDATE)}, false)) {
    writes.push_back(r);
  }
  v::ModifyRequestMsg garbled;
  auto* put = garbled.add_modify()->mutable_put()->mutable_object();
  put->set_object_type(v::VIF_STATE);
  put->set_object_body("\xff\xff");
  writes.push_back(garbled);
  agent_->PutMessageList(writes);
  agent_->PutMessageList(ModifyRequestList{});
  agent_->WriteProcessedBarrier(3, 42);
  const std::vector<v::MonitorUpdateMsg> seen = watcher.Seen(2);
  ASSERT_EQ(seen.size(), 2u);
  v::VifStateMsg vif;
  ASSERT_TRUE(vif.ParseFromString(seen[0].value()));
  EXPECT_EQ(vif.id(), "vif-1");
  EXPECT_EQ(seen[1].object_type(), v::PROCESSED_BARRIER);
  const std::string text = log.Stop();
  EXPECT_EQ(ozn::testing::CountOf(text, "VelkdbClient: not writing an object without its id"), 4u) << text;
  EXPECT_EQ(ozn::testing::CountOf(text, "VelkdbClient: not writing an object that does not parse"), 1u) << text;
}

TEST(WritersTest, EachWriterQueuesOneRequest) {
  boost::intrusive_ptr<VelkdbClient> client(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
  v::LogRouterPortDadStateMsg dad;
  dad.mutable_id()->set_right(5);
  dad.add_state()->set_status(v::DadStateMsg::DADSTATUS_SUCCESS);
  client->WriteRuntimeStatus(1, {});
  client->WriteSiServiceVmStatus("vif-1", false);
  client->PutObject(dad);
  client->DeleteObject(dad);
  client->PatchDadState(dad);
  client->PutMessageList({});
  std::vector<std::string> got;
  auto& q = *client->GetWriteQueue();
  while (q.size() > 0) {
    std::unique_ptr<ModifyRequestList> list(q.Get());
    std::string text;
    for (const auto& r : *list) text += r.ShortDebugString();
    got.push_back(text);
  }
  v::RuntimeStatusMsg status;
  status.set_component_id(static_cast<v::ComponentId>(1));
  v::SiServiceVmStatusMsg vm;
  vm.set_vif("vif-1");
  vm.set_is_active(false);
  v::LogRouterPortDadStateOpMsg patchOp;
  patchOp.add_state()->mutable_self()->set_op(v::OpMsg::REMOVE);
  auto put = [](v::ObjectType t, const google::protobuf::Message& m) {
    v::ModifyRequestMsg r;
    auto* o = r.add_modify()->mutable_put()->mutable_object();
    o->set_object_type(t);
    o->set_object_body(m.SerializeAsString());
    return r.ShortDebugString();
  };
  v::ModifyRequestMsg del;
  del.add_modify()->mutable_delete_()->mutable_object()->set_object_type(v::LOG_ROUTER_PORT_DAD_STATE);
  del.mutable_modify(0)->mutable_delete_()->mutable_object()->set_embedded_id(dad.SerializeAsString());
  v::ModifyRequestMsg patch;
  patch.add_modify()->mutable_patch()->set_object_type(v::LOG_ROUTER_PORT_DAD_STATE);
  patch.mutable_modify(0)->mutable_patch()->set_op_msg(patchOp.SerializeAsString());
  patch.mutable_modify(0)->mutable_patch()->set_value(dad.SerializeAsString());
  EXPECT_EQ(got, (std::vector<std::string>{put(v::RUNTIME_STATUS, status), put(v::SI_SERVICE_VM_STATUS, vm),
                                           put(v::LOG_ROUTER_PORT_DAD_STATE, dad), del.ShortDebugString(),
                                           patch.ShortDebugString(), ""}));
}

}  // namespace
}  // namespace CfgAgent
