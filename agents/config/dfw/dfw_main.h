// The configuration agent's distributed-firewall application. It owns the
// firewall's components and one long-running loop on the work group that
// sleeps until work is posted: the message cache after a store batch, the
// filter repository with filters to configure or clear, or after the
// kernel's filter list changed. A pass takes a snapshot of what was posted,
// rebuilds the object cache when firewall objects changed, configures the
// filters, writes the processed barrier and times itself.
//
// Locks: `cacheMutex` (shared with the message cache) guards the message
// cache's tables and the object cache's rebuild; `requestMutex` guards what
// is posted and is held only to post or to take the snapshot. No lock is
// taken while `requestMutex` is held.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "agents/config/dfw/dfw_cache.h"
#include "agents/config/dfw/dfw_filter_ops.h"
#include "agents/config/dfw/filter_record.h"
#include "common/core/ref_counted.h"
#include "talvor/ozn/velkdb/velkdb_schema_realization.pb.h"

namespace ozn::upm {
class IUPMService;
}

namespace CfgAgent {

class DfwCache;
class DfwFilterConfig;
class DfwFilterRepo;
class DfwMsgCache;
class DfwNtpConfig;
class DfwSpanConfig;
class MsgDispatcher;
class StateCacheConfigTable;
class VelkdbClient;

class DfwMain;

inline constexpr uint32_t kDfwVertical = 1;   // VERTICAL_ID_DFW
inline constexpr uint32_t kDfwComponent = 1;  // COMPONENT_ID_DFW_CFGAGENT
inline constexpr uint32_t kDfwExportVersion = 1100;
inline constexpr uint32_t kVifStateType = 24;
inline constexpr uint32_t kOutOfMemoryError = 1;  // CFGAGENT_OUT_OF_MEMORY

// Runtime status 1 (when the owner is known), the system-log line, all
// streams flushed, exit status 1.
[[noreturn]] void DfwOutOfMemory(DfwMain* owner);

// What the process loop logs of the message cache's switches and version.
struct DfwStatus {
  bool globalAddr = false;
  bool fastpath = false;
  uint32_t versionMajor = 0;
  uint32_t versionMinor = 0;
};
// "MP version: 2.4, globalAddr: 1, fastPath: 0".
std::string getStatusText(const DfwStatus& status);

class DfwMain : public ozn::RefCounted<DfwMain, ozn::IRefCountable> {
 public:
  // Kinds of a posted filter.
  enum Kind : int { KIND_DFW = 0, KIND_SI = 1 };

  DfwMain(StateCacheConfigTable* stateCacheTable, MsgDispatcher* dispatcher, VelkdbClient* storeClient,
          std::shared_ptr<ozn::upm::IUPMService> upm);
  ~DfwMain() override;

  void Start(const boost::property_tree::ptree& config);
  void Stop();

  void NotifyUpdate();
  void RequestRefresh();
  void RequestVifConfig(const std::string& vif, const FilterRecord& record, bool update, int kind);
  // A filter that lost its VIF: cleaned up by the next pass, on the loop's
  // thread like every other use of the rule library and the object cache.
  void RequestFilterCleanup(const FilterRecord& record);
  // The loop; returns once stopped.
  void processRequest();

  // Writes the firewall's runtime status; an empty text and no entities
  // with error 0 is the all-clear.
  using UuidHalves = std::pair<uint64_t, uint64_t>;
  void updateRuntimeStatus(uint32_t errorId, const std::string& metaInfo, const std::list<UuidHalves>& entities);

  DfwSpanConfig* GetSpanConfig() const { return spanConfig.get(); }
  DfwFilterRepo* GetFilterRepo() const { return filterRepo.get(); }
  DfwMsgCache* GetMsgCache() const { return msgCache.get(); }
  DfwCache* GetCache() const { return dfwCache.get(); }
  StateCacheConfigTable* GetStateCacheTable() const { return stateCacheTable.get(); }
  // The per-filter operations a pass runs (replaced before Start).
  void SetFilterOps(std::unique_ptr<DfwFilterOps> ops) { filterOps = std::move(ops); }
  // True with the check switched off, else a fresh ask of the time service.
  bool IsNtpReady() const;
  DfwFilterConfig* GetFilterConfig() const { return filterConfig.get(); }
  // Command-socket queries (dfw_main_queries.cc): each holds `cacheMutex`
  // while the object cache's getter of the same purpose runs, and gives its
  // result.
  bool GetRules(const std::string& vifId, const DfwSectionList::SectionReport& report);
  bool GetAddrsets(const std::string& vifId, const DfwCache::AddrSetReport& report);
  bool GetProfiles(const std::string& vifId, const DfwCache::ProfileReport& report);
  bool GetContainers(const std::string& vifId, const DfwCache::AddrSetReport& report, bool all);
  // Once per counter, in a fixed order; true.
  using CounterReport = std::function<void(const std::string& name, uint64_t value)>;
  bool GetCounters(const CounterReport& report);

  uint32_t LastUpdateMs() const { return lastUpdateMs.load(); }
  uint32_t MaxUpdateMs() const { return maxUpdateMs.load(); }

 private:
  struct Pass;

  bool RunPass();
  void TakeRequests(Pass& pass);
  void ReadMessageCache(Pass& pass);
  bool ClearVifs(const FilterMap& vifs, const char* starts, const char* done);
  bool ConfigurePosted(Pass& pass);
  bool ConfigureAll(Pass& pass);
  bool ConfigureEvery(const FilterMap& filters, const FilterMap& posted, Pass& pass, bool si);
  bool ApplyFeatureFlags(Pass& pass);
  void WriteBarrier(const Pass& pass, bool ok);
  void FinishPass(const Pass& pass, bool ok);

  boost::intrusive_ptr<DfwSpanConfig> spanConfig;
  boost::intrusive_ptr<DfwFilterRepo> filterRepo;
  boost::intrusive_ptr<DfwFilterConfig> filterConfig;
  boost::intrusive_ptr<StateCacheConfigTable> stateCacheTable;
  boost::intrusive_ptr<MsgDispatcher> dispatcher;
  boost::intrusive_ptr<VelkdbClient> storeClient;
  bool configOptimization = false;
  bool skipNtpCheck = false;
  std::mutex cacheMutex;
  boost::intrusive_ptr<DfwMsgCache> msgCache;
  boost::intrusive_ptr<DfwCache> dfwCache;
  boost::intrusive_ptr<DfwNtpConfig> ntpConfig;
  std::unique_ptr<DfwFilterOps> filterOps;
  bool cacheBuilt = true;
  std::atomic<bool> statusOk{true};
  std::atomic<bool> running{true};
  std::mutex requestMutex;
  std::condition_variable requestCond;
  bool pending = false;
  FilterMap dfwVifsToApply;
  FilterMap dfwVifsToClear;
  FilterMap siVifsToApply;
  FilterMap siVifsToClear;
  FilterMap filtersToCleanup;  // by filter name
  bool refreshRequested = false;
  std::atomic<uint32_t> maxUpdateMs{0};
  std::atomic<uint32_t> lastUpdateMs{0};
};

}  // namespace CfgAgent
