// What the firewall bench measures on: the firewall module loaded in this
// process with one vNIC filter of the firewall agent per VM, the firewall
// app on its own dispatcher and state cache with the real per-filter
// operations, and the store rows of a rule base of sections, rules and
// containers applied to a group every filter's port is in.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agents/config/dfw/dfw_main.h"
#include "agents/config/statecache/types.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/temp_dir.h"
#include "lumofw/lib_handle.h"
#include "platform/hxk/host.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_group.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_realization.pb.h"

namespace CfgAgent {
class MsgDispatcher;
class StateCache;
}  // namespace CfgAgent

namespace CfgAgent::bench {

using Clock = std::chrono::steady_clock;

struct RuleBase {
  unsigned filters = 100;
  unsigned sections = 1000;
  unsigned rulesPerSection = 10;
  unsigned containers = 100;  // rule i's source is container i % containers
  unsigned addressesPerContainer = 4;
};

// Ids of the rule base's objects, in the store's UUID form.
inline constexpr uint64_t kSectionBase = 1'000'000;
inline constexpr uint64_t kRuleBase = 2'000'000;
inline constexpr uint64_t kContainerBase = 3'000'000;
inline constexpr uint64_t kGroup = 4'000'000;
inline constexpr uint64_t kLspBase = 5'000'000;

talvor::ozn::velkdb::UuidMsg ObjectId(uint64_t n);
std::string ObjectIdText(uint64_t n);

// The store rows of the whole rule base; `round` goes into every section's
// version so each full sync is a new configuration. The barrier row last.
UpdateList RuleBaseRows(const RuleBase& base, unsigned round, uint64_t barrier);
// Container `index` with its addresses, and `extra` more after them.
talvor::ozn::velkdb::ContainerMsg ContainerOf(const RuleBase& base, unsigned index, unsigned extra);
talvor::ozn::velkdb::RuleMsg RuleOf(const RuleBase& base, unsigned section, unsigned rule);
talvor::ozn::velkdb::RuleSectionMsg SectionOf(unsigned section, unsigned round);
talvor::ozn::velkdb::EntityGroupRelationMsg RelationOf(unsigned filter);
talvor::ozn::velkdb::BarrierMsg BarrierOf(uint64_t number);
VelkDBUpdateMsg RowOf(uint32_t type, const google::protobuf::Message& m);

// The host with the module and one switch of `filters` VMs, vm<i>.eth0 with
// VIF id vif-<i>; a rule-library handle of the bench's own on the module.
class FirewallHost {
 public:
  explicit FirewallHost(unsigned filters);
  ~FirewallHost();
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  fwlibhandle_* handle() const { return handle_.get(); }
  // The firewall's record of filter i, its port in group kGroup.
  static FilterRecord Record(unsigned filter);
  FilterMap Filters() const;

 private:
  ozn::testing::TempDir root_{"dfw-bench-host"};
  std::unique_ptr<hxk::Host> host_;
  std::unique_ptr<LumoFirewall::CLumoFWLibHandle> handle_;
  unsigned filters_;
  bool ok_ = false;
  std::string error_;
};

// The firewall app with the real per-filter operations on the host's
// module. With a provider and an endpoint its store client speaks with that
// store; without, what it writes stays on its write queue.
class FirewallApp {
 public:
  FirewallApp(FirewallHost& host, ozn::AsioOznProvider* provider = nullptr, const std::string& endpoint = {});
  ~FirewallApp();
  // Batches straight to the firewall's component, as the dispatcher hands
  // them on.
  void Dispatch(const UpdateList& rows, bool fullSync);
  // Waits (polling the write queue) until the processed barrier `number`
  // was written; false after the timeout.
  bool WaitBarrier(uint64_t number, std::chrono::seconds timeout);
  DfwMain& app() { return *app_; }
  // The store side for the store road: the client's batches go through the
  // dispatcher's queue.
  void StartStore();

 private:
  testing::ScopedWorkers workers_;
  FirewallHost& host_;
  boost::intrusive_ptr<StateCache> cache_;
  std::shared_ptr<DispatchQueue> queue_;
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<VelkdbClient> store_;
  boost::intrusive_ptr<DfwMain> app_;
};

// The command lists the app's object cache gives every filter now, each run
// with FW_EvaluateConfigFile on the filter's port: the bare library's
// install of the same configuration. Returns the install's wall time (list
// building excluded); negative on a failed list.
double BareInstallMs(FirewallHost& host, DfwMain& app);

}  // namespace CfgAgent::bench
