#include "agents/config/dfw/bench/dfw_bench_world.h"

#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "agents/config/dfw/dfw_cache.h"
#include "agents/config/dfw/dfw_filter_ops.h"
#include "agents/config/dfw/dfw_filter_repo.h"
#include "agents/config/dfw/dfw_lib.h"
#include "agents/config/dfw/dfw_text.h"
#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/statecache/state_cache.h"
#include "hxk/port_host.h"
#include "lumofw/command.h"
#include "lumofw/config_api.h"
#include "lumofw/io_channel.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_group.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_realization.pb.h"

namespace CfgAgent::bench {

namespace v = talvor::ozn::velkdb;

namespace {
constexpr uint64_t kIdLeft = 0x1111111111111111ull;
constexpr uint32_t kFirstAddress = 0x0a000000;  // 10.0.0.0
constexpr const char* kVifExternalId = "com.talvor.port.extraConfig.vnic.external.id";

std::string VmName(unsigned filter) { return "vm" + std::to_string(filter) + ".eth0"; }
std::string VifName(unsigned filter) { return "vif-" + std::to_string(filter); }
std::string VmUuid(unsigned filter) {
  char text[64];
  std::snprintf(text, sizeof text, "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa %02x %02x", (filter >> 8) & 0xff,
                filter & 0xff);
  return text;
}
}  // namespace

v::UuidMsg ObjectId(uint64_t n) {
  v::UuidMsg id;
  id.set_left(kIdLeft);
  id.set_right(n);
  return id;
}

std::string ObjectIdText(uint64_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "11111111-1111-1111-%04llx-%012llx", static_cast<unsigned long long>(n >> 48),
                static_cast<unsigned long long>(n & 0xffffffffffffull));
  return text;
}

VelkDBUpdateMsg RowOf(uint32_t type, const google::protobuf::Message& m) {
  return VelkDBUpdateMsg(type, "", OPERATION_UPDATE, 0, m.SerializeAsString());
}

v::ContainerMsg ContainerOf(const RuleBase& base, unsigned index, unsigned extra) {
  v::ContainerMsg m;
  *m.mutable_id() = ObjectId(kContainerBase + index);
  const uint32_t first = kFirstAddress + (index << 8);
  for (unsigned a = 0; a < base.addressesPerContainer + extra; ++a) {
    auto* ip = m.add_ip_address();
    ip->set_ipv4(first + a + 1);
    ip->set_prefix_length(32);
  }
  return m;
}

v::RuleSectionMsg SectionOf(unsigned section, unsigned round) {
  v::RuleSectionMsg m;
  *m.mutable_id() = ObjectId(kSectionBase + section);
  m.set_priority(section + 1);
  m.set_version(std::to_string(round));
  return m;
}

v::RuleMsg RuleOf(const RuleBase& base, unsigned section, unsigned rule) {
  const unsigned n = section * base.rulesPerSection + rule;
  v::RuleMsg m;
  *m.mutable_uuid() = ObjectId(kRuleBase + n);
  m.set_id(n + 1);
  *m.mutable_section_id() = ObjectId(kSectionBase + section);
  m.set_priority(rule + 1);
  m.set_type(v::RT_LAYER3);
  m.set_action(n % 3 == 0 ? v::RA_DROP : v::RA_PASS);
  m.set_direction(v::RD_BOTH);
  *m.mutable_from_address()->add_container() = ObjectId(kContainerBase + n % base.containers);
  *m.mutable_applied_to()->add_container() = ObjectId(kGroup);
  return m;
}

v::EntityGroupRelationMsg RelationOf(unsigned filter) {
  v::EntityGroupRelationMsg m;
  *m.mutable_id() = ObjectId(kLspBase + filter);
  m.set_entity_type(v::EntityGroupRelationMsg::LOG_SWITCH_PORT);
  *m.add_container() = ObjectId(kGroup);
  return m;
}

v::BarrierMsg BarrierOf(uint64_t number) {
  v::BarrierMsg m;
  *m.mutable_id() = ObjectId(99);
  m.set_desired_state_version(number);
  return m;
}

UpdateList RuleBaseRows(const RuleBase& base, unsigned round, uint64_t barrier) {
  UpdateList rows;
  v::ContainerMsg group;
  *group.mutable_id() = ObjectId(kGroup);
  rows.push_back(RowOf(CONTAINER, group));
  for (unsigned c = 0; c < base.containers; ++c) rows.push_back(RowOf(CONTAINER, ContainerOf(base, c, 0)));
  for (unsigned s = 0; s < base.sections; ++s) {
    rows.push_back(RowOf(RULE_SECTION, SectionOf(s, round)));
    for (unsigned r = 0; r < base.rulesPerSection; ++r) rows.push_back(RowOf(RULE, RuleOf(base, s, r)));
  }
  for (unsigned f = 0; f < base.filters; ++f) rows.push_back(RowOf(ENTITY_GROUP_RELATION, RelationOf(f)));
  rows.push_back(RowOf(BARRIER, BarrierOf(barrier)));
  return rows;
}

// ---- the host -------------------------------------------------------------------------------

FirewallHost::FirewallHost(unsigned filters) : filters_(filters) {
  hxk::HostConfig config;
  config.name = "dfw-bench";
  config.root = root_.path();
  config.lockChecks = false;
  // The module sizes its rule heap by the host's memory: a million rules
  // (10k on each of 100 filters) take the largest tier's.
  config.machineMemory = 256ull << 30;
  host_ = std::make_unique<hxk::Host>(config);
  if (host_->load("ozn-lumo", {}, &error_) != HXK_OK) return;
  hxk::Host::Scope scope(*host_);
  hxk::net::PortsetOptions ps;
  ps.name = "vs0";
  ps.gnsId = "ds-0";
  hxk_Portset* set = hxk::net::Switch::Get().CreatePortset(ps, [](hxk_PortID, hxk_PktList*) {});
  if (!set) {
    error_ = "no portset";
    return;
  }
  for (unsigned f = 0; f < filters; ++f) {
    hxk::net::PortOptions o;
    o.name = VmName(f);
    o.vmUUID = VmUuid(f);
    o.vnicIndex = 1;
    o.pktfil.push_back({kDfwAgentName, 0, 0});
    const std::string vif = VifName(f);
    o.gnsData.emplace_back(kVifExternalId, std::vector<uint8_t>(vif.c_str(), vif.c_str() + vif.size() + 1));
    if (hxk::net::Switch::Get().ConnectPort(set, std::move(o)) == HXK_PORT_INVALID) {
      error_ = "port " + VmName(f) + " not connected";
      return;
    }
  }
  handle_.reset(LumoFirewall::CLumoFWLibHandle::GetInstance());
  handle_->setIOChannel(new LumoFirewall::CLumoFWIOChannelIOCTL(DfwLib::kDeviceName));
  ok_ = true;
}

FirewallHost::~FirewallHost() {
  handle_.reset();
  if (!host_) return;
  hxk::Host::Scope scope(*host_);
  hxk::net::Switch::Get().Reset();
}

FilterRecord FirewallHost::Record(unsigned filter) {
  FilterRecord r;
  r.info.filterName = VmName(filter) + "." + kDfwAgentName;
  r.info.agentName = kDfwAgentName;
  r.info.vifId = VifName(filter);
  r.info.lspId = ObjectIdText(kLspBase + filter);
  return r;
}

FilterMap FirewallHost::Filters() const {
  FilterMap map;
  for (unsigned f = 0; f < filters_; ++f) map.emplace(VifName(f), Record(f));
  return map;
}

// ---- the app --------------------------------------------------------------------------------

FirewallApp::FirewallApp(FirewallHost& host, ozn::AsioOznProvider* provider, const std::string& endpoint)
    // Long-running work items: the loop, the filter repository's two loops,
    // its link's two, and with a store the dispatcher's.
    : workers_(provider ? 2 : 1, 16),
      host_(host),
      cache_(new StateCache),
      queue_(std::make_shared<DispatchQueue>()),
      dispatcher_(new MsgDispatcher(queue_)),
      store_(new VelkdbClient(queue_, provider, endpoint)),
      app_(new DfwMain(cache_->GetConfigTable(), dispatcher_.get(), store_.get(), nullptr)) {
  app_->SetFilterOps(std::make_unique<DfwFilterOps>(app_.get(), host.handle()));
  // The bench names the filters itself: the repository's reading of the
  // module's list would find them without their ports.
  app_->GetFilterRepo()->SetKernelCall([](unsigned, void*) {
    errno = ENODEV;
    return -1;
  });
  app_->GetFilterRepo()->SetFilters(0, host.Filters());
  boost::property_tree::ptree cfg;
  cfg.put("default.config_optimization", true);
  cfg.put("default.skip_ntp_check", true);
  app_->Start(cfg);
}

FirewallApp::~FirewallApp() {
  app_->Stop();
  store_->Stop();
  dispatcher_->Stop();
}

void FirewallApp::StartStore() {
  store_->Start();
  dispatcher_->Start();
}

void FirewallApp::Dispatch(const UpdateList& rows, bool fullSync) { dispatcher_->Dispatch(Batch{{{DFW, rows}}, fullSync}); }

bool FirewallApp::WaitBarrier(uint64_t number, std::chrono::seconds timeout) {
  const Clock::time_point end = Clock::now() + timeout;
  auto& q = *store_->GetWriteQueue();
  while (Clock::now() < end) {
    while (q.size() > 0) {
      std::unique_ptr<ModifyRequestList> list(q.Get());
      for (const auto& request : *list) {
        for (const auto& modify : request.modify()) {
          const auto& object = modify.put().object();
          if (object.object_type() != v::PROCESSED_BARRIER) continue;
          v::ProcessedBarrierMsg m;
          if (m.ParseFromString(object.object_body()) && m.barrier_num() == number) return true;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// ---- the bare install ----------------------------------------------------------------------

double BareInstallMs(FirewallHost& host, DfwMain& app) {
  struct Install {
    marrow_port_ port;
    LumoFirewall::CLumoFWCmdList* list;
  };
  std::vector<Install> installs;
  for (const auto& [vif, record] : host.Filters()) {
    Install i{};
    MakeFilterPort(record.info, i.port);
    i.list = app.GetCache()->getVifConfig(vif, record.info, false, host.handle());
    if (!i.list) return -1;
    installs.push_back(i);
  }
  bool ok = true;
  const Clock::time_point start = Clock::now();
  // As the app does: the filter's own address sets, then its list.
  for (auto& i : installs) {
    ok = FW_ConfigSharedAddrSet(host.handle(), &i.port, nullptr, 0) == FW_STATUS_OK &&
         FW_EvaluateConfigFile(host.handle(), i.list, &i.port, nullptr) == FW_STATUS_OK && ok;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  for (auto& i : installs) FW_FreeConfigFile(i.list);
  return ok ? ms : -1;
}

}  // namespace CfgAgent::bench
