// The firewall module's per-vNIC filters as the application knows them, one
// map per agent (VIF id to record), tied to the VIFs of the state cache's
// runtime VIF_STATE rows. A ticker wakes a query worker every interval, and
// so does every filter notice of the module's link; each pass reads the
// module's filter list, merges it into the maps and hands the differences on
// through `Links`: new or renamed filters to configure, filters that lost
// their VIF to clean, and a refresh when held filters went away.
//
//   dfw_filter_repo.cc         life cycle, the two loops, the readers
//   dfw_filter_repo_kernel.cc  the filter list and its merge into a map
//   dfw_filter_repo_events.cc  link notices and the VIF table
//
// Locks: `_filterLock` guards the two maps; while it is held exclusively
// only the span hooks are called. `_queryMutex` guards the worker's wait and
// the pending wake-up, never a pass. No hook but the span ones runs under
// `_filterLock`.
#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "agents/config/dfw/filter_record.h"
#include "agents/config/runtime/dataplane_link.h"
#include "agents/config/statecache/types.h"
#include "common/core/ref_counted.h"

namespace CfgAgent {

class DataplaneHxklink;
struct KernelFilterInfo;

class DfwFilterRepo : public ozn::RefCounted<DfwFilterRepo, ozn::IRefCountable>, public SCConfigTableObserver {
 public:
  static constexpr const char* kLinkName = "ozn_lumo_hxklink";
  static constexpr unsigned kLinkBufferSize = 4096;
  static constexpr uint32_t kDefaultQueryInterval = 10;
  static constexpr const char* kPlaceholderPrefix = "vif-";

  // What the repository hands on; an unset hook is skipped (span hooks:
  // nothing is excluded).
  struct Links {
    std::function<void(const std::string& vif, const FilterRecord&, bool update, int kind)> requestVifConfig;
    std::function<void()> requestRefresh;
    std::function<void(const FilterRecord&)> cleanupFilter;
    std::function<void(const std::string& vif, const FilterRecord&, bool added)> updateVifList;
    std::function<bool(const std::string& vif, uint32_t kind)> isVifExcluded;
    std::function<bool(const std::string& vif, uint32_t kind)> isFilterExcluded;
    std::function<void(const FilterMap& filters, uint32_t kind)> excludeFilters;
  };
  // The module's device call (command, 20-byte argument) → 0 on success,
  // errno set otherwise; `FW_Ioctl` unless replaced before Start.
  using KernelCall = std::function<int(unsigned command, void* argument)>;

  DfwFilterRepo();
  ~DfwFilterRepo() override;

  void SetLinks(Links links) { links_ = std::move(links); }
  void SetKernelCall(KernelCall call) { kernelCall_ = std::move(call); }

  // Interval in seconds; 0 or less keeps 10.
  void Start(int queryInterval);
  void Stop();

  // Copies; kind 1 the service-insertion agent's filters, any other the
  // firewall agent's.
  FilterMap GetFilters(uint32_t kind) const;
  void SetFilters(uint32_t kind, FilterMap filters);
  // The LSP id of the VIF's filter (kind 1: service insertion, any other the
  // firewall); false, `lsp` unchanged, when there is none.
  bool GetVifFilter(const std::string& vif, uint32_t kind, std::string& lsp) const;

  // The two work items.
  void queryFilterLoop();
  void queryFilter();
  // One pass of the query worker.
  void QueryPass();
  // The module's filter list into the maps; the new filters of each agent
  // in the two out maps. False when the list could not be read.
  bool readKernelFilters(FilterMap& newDfw, FilterMap& newSi);
  // Command 30: the module looks up its filters' VIF ids again.
  bool refreshKernelFilters();

  // The link's handlers.
  void DataplanePktHandler(const unsigned char* message, int length);
  void OnLinkStatusChange(DataplaneLink* link, DataplaneLink::LinkStatus status);

  void ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool fullSync) override;
  void ProcessConfigRuntimeStateUpdate(const UpdateList& rows, bool fullSync) override;

  std::set<std::string> VifTable() const { return _vifTable; }

 private:
  void updateFilterMap(const char* agent, const KernelFilterInfo* list, uint32_t count, FilterMap& held,
                       FilterMap& fresh, bool& changed);
  void MergeListEntry(const char* agent, bool known, const KernelFilterInfo& entry, FilterMap& held,
                      FilterMap& fresh, int& nameChanges);
  void SweepHeld(uint32_t kind, bool known, FilterMap& held, bool& changed);
  void ExcludeNew(uint32_t kind, FilterMap& fresh);
  void ClearHeld();
  bool updateVifTable(const UpdateList& rows, bool fullSync);
  bool IsVifExcluded(const std::string& vif, uint32_t kind) const;
  void Wake();
  void CloseLink();

  std::atomic<uint32_t> _queryInterval{kDefaultQueryInterval};
  std::atomic<bool> _running{true};
  mutable std::shared_mutex _filterLock;
  std::mutex _queryMutex;
  std::condition_variable_any _queryCond;
  bool queryPending_ = false;  // a wake-up the worker has not yet taken
  // The ticker's sleep, cut short by Stop.
  std::mutex tickMutex_;
  std::condition_variable tickCond_;
  // What the link's handlers reach: cleared at Stop, so the link's loops,
  // which may outlive the repository, call nothing after it.
  struct LinkGate {
    std::mutex mutex;
    DfwFilterRepo* repo = nullptr;
  };
  std::shared_ptr<LinkGate> gate_;
  boost::intrusive_ptr<DataplaneHxklink> _kernelLink;
  FilterMap _dfwFilters;
  FilterMap _siFilters;
  std::set<std::string> _vifTable;
  Links links_;
  KernelCall kernelCall_;
};

}  // namespace CfgAgent
