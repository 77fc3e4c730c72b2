// The dispatcher's order and registry, and the runtime-state observer's
// store requests.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/dispatch/state_cache_observer.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;

// Records in a shared log which component got what.
class Named : public ozn::RefCounted<Named, Component> {
 public:
  Named(std::string name, std::vector<std::string>* log, std::mutex* mutex) : name_(name), log_(log), mutex_(mutex) {}
  void UpdateDesiredState(const UpdateList& rows, bool fullSync) override {
    std::lock_guard<std::mutex> lock(*mutex_);
    log_->push_back(name_ + ":" + std::to_string(rows.size()) + (fullSync ? ":full" : ":delta"));
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  std::mutex* mutex_;
};

TEST(MsgDispatcherTest, HandsEachBatchToTheComponentsInAscendingType) {
  testing::ScopedWorkers workers(0, 2);
  auto queue = std::make_shared<MsgDispatcher::Queue>();
  boost::intrusive_ptr<MsgDispatcher> dispatcher(new MsgDispatcher(queue));
  std::vector<std::string> log;
  std::mutex mutex;
  ComponentPtr config(new Named("config", &log, &mutex)), l2(new Named("l2", &log, &mutex)),
      l2app(new Named("l2app", &log, &mutex));
  boost::intrusive_ptr<testing::BatchSentinel> sentinel(new testing::BatchSentinel);
  ASSERT_TRUE(dispatcher->RegisterComponent(L2APP, l2app));
  ASSERT_TRUE(dispatcher->RegisterComponent(CONFIGCACHE, config));
  ASSERT_TRUE(dispatcher->RegisterComponent(L2CACHE, l2));
  ASSERT_TRUE(dispatcher->RegisterComponent(IDS, sentinel));
  ozn::testing::LogCapture capture;
  EXPECT_FALSE(dispatcher->RegisterComponent(L2CACHE, config)) << "one component per type";
  EXPECT_FALSE(dispatcher->UnregisterComponent(ComponentPtr(new Named("never", &log, &mutex))));
  std::string out = capture.Stop();
  EXPECT_NE(out.find("MsgDispatcher: register existing component L2CACHE"), std::string::npos);
  EXPECT_NE(out.find("MsgDispatcher: unregister nonexistent component"), std::string::npos);

  // Batches queued before the start wait for it, as the first full sync does
  // at start-up.
  auto* first = new Batch;
  for (uint32_t t = CONFIGCACHE; t <= IDS; ++t) first->first[static_cast<ComponentType>(t)];
  first->second = true;
  auto* second = new Batch;
  second->first[L2APP].push_back(VelkDBUpdateMsg());
  second->first[CONFIGCACHE].push_back(VelkDBUpdateMsg());
  second->first[L2CACHE];
  second->first[SIAPP].push_back(VelkDBUpdateMsg());  // nobody registered: dropped
  second->first[IDS];
  queue->Put(first);
  queue->Put(second);
  dispatcher->Start();
  ASSERT_TRUE(sentinel->WaitFor(2));
  EXPECT_EQ(log, (std::vector<std::string>{"config:0:full", "l2:0:full", "l2app:0:full", "config:1:delta",
                                           "l2:0:delta", "l2app:1:delta"}));
  EXPECT_TRUE(dispatcher->UnregisterComponent(l2));
  auto* third = new Batch;
  third->first[L2CACHE].push_back(VelkDBUpdateMsg());
  third->first[IDS];
  queue->Put(third);
  ASSERT_TRUE(sentinel->WaitFor(3));
  EXPECT_EQ(log.size(), 6u);
  dispatcher->Stop();
}

std::string Id(uint64_t n) { return SerializeUuid(0, n); }

std::string Text(const v::ModifyRequestMsg& r) { return r.ShortDebugString(); }

// Each change row as the one request the observer writes for it.
TEST(StateCacheObserverTest, EachChangeRowBecomesOneRequest) {
  v::LogSwitchMacEntryMsg mac;
  mac.mutable_mac()->set_mac(0xaabbccddeeff);
  v::LogSwitchVtepEntryMsg vtep;
  vtep.mutable_vtep_label()->set_label(7);
  v::VifStateMsg binding;
  binding.add_discovered_binding()->set_address_binding_type(v::SOURCE_TOLMA);

  v::LogSwitchStateMsg lsKey;
  lsKey.mutable_id()->set_left(0);
  lsKey.mutable_id()->set_right(1);
  v::LogSwitchStateMsg lsMac = lsKey;
  *lsMac.add_mac() = mac;
  v::LogSwitchStateOpMsg appendMac, removeMac, none;
  appendMac.add_mac()->mutable_self()->set_op(v::OpMsg::APPEND);
  removeMac.add_mac()->mutable_self()->set_op(v::OpMsg::REMOVE);
  v::RoutingDomainVtepMsg rdVtep;
  rdVtep.mutable_id()->set_left(0);
  rdVtep.mutable_id()->set_right(2);
  *rdVtep.add_vtep() = vtep;
  v::RoutingDomainVtepOpMsg appendVtep;
  appendVtep.add_vtep()->mutable_self()->set_op(v::OpMsg::APPEND);
  v::VifStateMsg vifKey;
  vifKey.set_id("vif-1");
  v::VifStateOpMsg setBinding, clearMac;
  setBinding.add_discovered_binding()->mutable_self()->set_op(v::OpMsg::SET);
  clearMac.add_vif_mac()->mutable_self()->set_op(v::OpMsg::CLEAR);

  auto put = [](uint32_t type, const google::protobuf::Message& body) {
    v::ModifyRequestMsg r;
    auto* o = r.add_modify()->mutable_put()->mutable_object();
    o->set_object_type(static_cast<v::ObjectType>(type));
    o->set_object_body(body.SerializeAsString());
    return r;
  };
  auto del = [](uint32_t type, const google::protobuf::Message& key) {
    v::ModifyRequestMsg r;
    auto* o = r.add_modify()->mutable_delete_()->mutable_object();
    o->set_object_type(static_cast<v::ObjectType>(type));
    o->set_embedded_id(key.SerializeAsString());
    return r;
  };
  auto patch = [](uint32_t type, const google::protobuf::Message& op, const std::string& value) {
    v::ModifyRequestMsg r;
    auto* p = r.add_modify()->mutable_patch();
    p->set_object_type(static_cast<v::ObjectType>(type));
    p->set_op_msg(op.SerializeAsString());
    p->set_value(value);
    return r;
  };
  auto flush = [](uint32_t type) {
    v::ModifyRequestMsg r;
    r.add_modify()->mutable_flush()->set_object_type(static_cast<v::ObjectType>(type));
    return r;
  };

  struct Case {
    const char* name;
    bool l2;
    UpdateList rows;
    bool fullSync;
    std::vector<v::ModifyRequestMsg> want;
  };
  const Case cases[] = {
      {"empty first l2 full sync: two flushes", true, {}, true, {flush(LOG_SWITCH_STATE), flush(ROUTING_DOMAIN_VTEP)}},
      {"object, then MACs added and removed",
       true,
       {VelkDBUpdateMsg(LOG_SWITCH_STATE, Id(1), OPERATION_UPDATE, 0, ""),
        VelkDBUpdateMsg(LOG_SWITCH_STATE, Id(1), OPERATION_UPDATE, L2_VM_MAC, mac.SerializeAsString()),
        VelkDBUpdateMsg(LOG_SWITCH_STATE, Id(1), OPERATION_DELETE, L2_VM_MAC, mac.SerializeAsString())},
       false,
       {put(LOG_SWITCH_STATE, lsKey), patch(LOG_SWITCH_STATE, appendMac, lsMac.SerializeAsString()),
        patch(LOG_SWITCH_STATE, removeMac, lsMac.SerializeAsString())}},
      {"switch deleted; a VTEP group row has no element",
       true,
       {VelkDBUpdateMsg(LOG_SWITCH_STATE, Id(1), OPERATION_DELETE, 0, ""),
        VelkDBUpdateMsg(LOG_SWITCH_STATE, Id(1), OPERATION_UPDATE, L2_VTEP_GROUP, "x")},
       false,
       {del(LOG_SWITCH_STATE, lsKey), patch(LOG_SWITCH_STATE, none, lsKey.SerializeAsString())}},
      {"routing-domain VTEP, another type",
       true,
       {VelkDBUpdateMsg(ROUTING_DOMAIN_VTEP, Id(2), OPERATION_UPDATE, L2_VTEP, vtep.SerializeAsString()),
        VelkDBUpdateMsg(LOG_SWITCH_FIB, Id(3), OPERATION_UPDATE, 0, "")},
       false,
       {patch(ROUTING_DOMAIN_VTEP, appendVtep, rdVtep.SerializeAsString()), v::ModifyRequestMsg()}},
      {"VIF state: flush, put, set, clear, delete",
       false,
       {VelkDBUpdateMsg(VIF_STATE, "vif-1", OPERATION_UPDATE, 0, ""),
        VelkDBUpdateMsg(VIF_STATE, "vif-1", OPERATION_UPDATE, VIF_IP_DISCOVEREDBINDING, binding.SerializeAsString()),
        VelkDBUpdateMsg(VIF_STATE, "vif-1", OPERATION_DELETE, VIF_MAC, "m"),
        VelkDBUpdateMsg(VIF_STATE, "vif-1", OPERATION_DELETE, 0, "")},
       true,
       {flush(VIF_STATE), put(VIF_STATE, vifKey), patch(VIF_STATE, setBinding, binding.SerializeAsString()),
        patch(VIF_STATE, clearMac, "m"), del(VIF_STATE, vifKey)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModifyRequestList got = c.l2 ? StateCacheObserver::BuildL2Requests(c.rows, c.fullSync)
                                 : StateCacheObserver::BuildVifStateRequests(c.rows, c.fullSync);
    ASSERT_EQ(got.size(), c.want.size());
    auto it = got.begin();
    for (const auto& want : c.want) EXPECT_EQ(Text(*it++), Text(want));
  }
}

// Runtime changes of both tables reach the store client's write queue; an
// empty delta writes nothing, desired changes are ignored.
TEST(StateCacheObserverTest, WritesWhatTheRuntimeTablesReport) {
  auto queue = std::make_shared<DispatchQueue>();
  boost::intrusive_ptr<VelkdbClient> client(new VelkdbClient(queue, nullptr));
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  StateCacheObserver observer(client, cache);
  ASSERT_TRUE(observer.Register());
  EXPECT_FALSE(observer.Register()) << "already registered";
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  cache->GetL2Table()->UpdateRuntimeState({}, true);
  cache->GetConfigTable()->UpdateRuntimeState({VelkDBUpdateMsg(VIF_STATE, "vif-1", OPERATION_UPDATE, 0, "")}, false);
  cache->GetConfigTable()->UpdateDesiredState({VelkDBUpdateMsg(VIF_STATE, Id(1), OPERATION_UPDATE, 0, "")}, false);
  observer.ProcessL2RuntimeStateUpdate({}, false);
  auto& written = client->GetWriteQueue();
  ASSERT_EQ(written->size(), 2u);
  std::unique_ptr<ModifyRequestList> l2(written->Get()), vif(written->Get());
  EXPECT_EQ(l2->size(), 2u) << "the two flushes";
  ASSERT_EQ(vif->size(), 1u);
  EXPECT_TRUE(vif->front().modify(0).has_put());
  EXPECT_TRUE(observer.Unregister());
}

}  // namespace
}  // namespace CfgAgent
