// A container interface down the whole road: a controller writes a host VM's
// port, a CIF port behind it (a CHILD attachment with the VM's VIF and a
// VLAN, and an address binding) and the transport node to a store-server;
// the agent's store side and the container-interface configuration (in this
// process) send the container record on "kcp_hxklink"; the port-control
// module of a real hxkhost makes the container port behind the VM's vNIC
// and reports it back, and the port's filter property (21) lands in the
// switch's property store, read back through the host's admin socket. Spans
// change the filters; the corvane cache holds what the feed reported.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <string>

#include "agents/config/corvane/corvane_service.h"
#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/switching/config_app.h"
#include "agents/config/tests/store_host_road.h"
#include "common/testing/wait.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
using namespace testing::road;
using ozn::testing::Eventually;

// The container port is the host's second port, after the VM's vNIC.
constexpr const char* kContainerPort = "port:0x4000002";
constexpr const char* kFilterProp = "com.talvor.common.port.pktfilaltgcxf";

v::TransportNodeConfigMsg HypervisorNode() {
  v::TransportNodeConfigMsg tn = Node();
  tn.set_type(v::TransportNodeConfigMsg::HYPERVISOR);
  return tn;
}

v::LogSwitchPortConfigMsg HostVmPort() {
  v::LogSwitchPortConfigMsg lsp = Port();
  lsp.mutable_attachment()->mutable_vif_attachment()->set_type(v::LogSwitchPortVifAttachmentMsg::PARENT);
  return lsp;
}

v::LogSwitchPortConfigMsg CifPort(uint32_t vlan, uint64_t n = 3) {
  v::LogSwitchPortConfigMsg lsp;
  *lsp.mutable_id() = Id(n);
  *lsp.mutable_log_switch_id() = Id(1);
  auto* vif = lsp.mutable_attachment()->mutable_vif_attachment();
  vif->set_vif_id("cif-" + std::to_string(n - 2));
  vif->set_type(v::LogSwitchPortVifAttachmentMsg::CHILD);
  vif->set_host_vif_id("vif-1");
  vif->set_vlan_tag(vlan);
  lsp.add_address_binding()->mutable_mac_address()->set_mac(0x020000003001ULL);
  lsp.set_admin_state_up(true);
  return lsp;
}

v::ConfigSpanMsg Span(v::ConfigSpanMsg::FilterType filter, uint64_t n, bool excludeAll, const char* excluded) {
  v::ConfigSpanMsg span;
  *span.mutable_id() = Id(n);
  span.set_filter(filter);
  span.set_exclude_all(excludeAll);
  if (excluded) span.mutable_exclude()->add_vif(excluded);
  return span;
}

class CifRoadTest : public StoreHostRoad {
 protected:
  CifRoadTest() : StoreHostRoad("cif-road", "oznt-core, oznt-traceflow, oznt-fc, oznt-swsec, oznt-kcp") {}
  ~CifRoadTest() override {
    if (app_) app_->Stop();
    if (agent_) agent_->Stop();
    if (dispatcher_) dispatcher_->Stop();
    agent_.reset();
  }
  void StartAgent() {
    cache_.reset(new StateCache);
    queue_ = std::make_shared<DispatchQueue>();
    dispatcher_.reset(new MsgDispatcher(queue_));
    dispatcher_->RegisterComponent(CONFIGCACHE, ComponentPtr(cache_->GetConfigTable()));
    dispatcher_->RegisterComponent(L3CACHE, ComponentPtr(cache_->GetL3Table()));
    agent_.reset(new VelkdbClient(queue_, &provider_, endpoint_));
    agent_->Start();
    app_.reset(new ConfigApp(cache_.get(), dispatcher_.get(), nullptr, &corvane_, nullptr, nullptr));
    boost::property_tree::ptree cfg;
    cfg.put("hxklink.path", "kcp_hxklink");
    app_->Start(cfg);
    dispatcher_->Start();
  }
  bool FilterIs(const std::string& text) {
    const std::string want = Hex(std::string(text.c_str(), text.size() + 1));
    return Eventually([&] { return Ask(std::string("property get ") + kContainerPort + " " + kFilterProp) == want; },
                      60s);
  }
  std::string Filter() { return Ask(std::string("property get ") + kContainerPort + " " + kFilterProp); }
  bool CachedAttributes(const std::string& id, std::vector<uint16_t> want) {
    return Eventually([&] {
      std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
      CifConfigUpdate record;
      if (!corvane_.cache().Find(id, record)) return want.empty();
      std::vector<uint16_t> have;
      for (const auto& [type, attribute] : record.attributes) have.push_back(type);
      return have == want;
    }, 60s);
  }

  ozn::Corvane::Service corvane_{0};
  boost::intrusive_ptr<StateCache> cache_;
  std::shared_ptr<DispatchQueue> queue_;
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<ConfigApp> app_;
  boost::intrusive_ptr<VelkdbClient> agent_;
};

TEST_F(CifRoadTest, ACifInTheStoreBecomesAContainerPortWithItsFilters) {
  StartStore();
  StartHost();
  const auto node = HypervisorNode();
  const auto ls = Switch(5001);
  const auto vm = HostVmPort();
  const auto cif = CifPort(100);
  const auto reserved = CifPort(4095, 4);
  Write({&node, &ls, &vm, &cif, &reserved});
  StartAgent();
  // Until a span says otherwise: the firewall filter, no service insertion.
  EXPECT_TRUE(FilterIs("1:talvor-sfw:failClosed")) << Filter() << "\n" << host_->err();
  // The CIF on the reserved VLAN 4095 (same transaction) never reached the
  // module: no third port.
  EXPECT_EQ(Ask(std::string("property get port:0x4000003 ") + kFilterProp).rfind("ok", 0), std::string::npos);
  {
    std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
    EXPECT_FALSE(app_->GetCIFConfig()->IsCifPortListed(UuidMsgToString(Id(4))));
  }
  // The channel is set: the feed reported the CIF's attachment, switch and
  // binding, and the VM's port.
  EXPECT_TRUE(CachedAttributes(Id(3).SerializeAsString(), {CIF_ATTR_VIF_ATTACHMENT, CIF_ATTR_ADDRESS_BINDING,
                                                            CIF_ATTR_SWITCH_ID}));
  EXPECT_TRUE(CachedAttributes(Id(2).SerializeAsString(), {CIF_ATTR_VIF_ATTACHMENT, CIF_ATTR_SWITCH_ID}));

  // Service insertion for everyone, then the CIF out of the firewall.
  const auto si = Span(v::ConfigSpanMsg::SERVICE_INSERTION, 70, false, nullptr);
  Write({&si});
  EXPECT_TRUE(FilterIs("1:talvor-sfw:failClosed;12:talvor-si:failOpen")) << Filter();
  const auto dfw = Span(v::ConfigSpanMsg::DISTRIBUTED_FIREWALL, 71, false, "cif-1");
  Write({&dfw});
  EXPECT_TRUE(FilterIs("12:talvor-si:failOpen")) << Filter();

  // The CIF port goes: the module drops its container port, the cache its
  // records.
  Write({&cif}, true);
  EXPECT_TRUE(Eventually([&] { return Filter().rfind("ok", 0) != 0; }, 60s)) << Filter();
  EXPECT_TRUE(CachedAttributes(Id(3).SerializeAsString(), {}));
}

}  // namespace
}  // namespace CfgAgent
