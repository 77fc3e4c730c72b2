#include "agents/config/dfw/dfw_main.h"

#include <syslog.h>

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "agents/config/dfw/dfw_cache.h"
#include "agents/config/dfw/dfw_components.h"
#include "agents/config/dfw/dfw_filter_repo.h"
#include "agents/config/dfw/dfw_lib.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_msg_cache.h"
#include "agents/config/dfw/dfw_span_config.h"
#include "agents/config/dfw/dfw_text.h"
#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/runtime/work_group.h"
#include "agents/config/statecache/config_table.h"
#include "agents/config/store/velkdb_client.h"

namespace CfgAgent {

namespace {

namespace v = talvor::ozn::velkdb;

// Keeps the newest request for a VIF; an opposite one not yet taken is
// dropped.
void Post(FilterMap& keep, FilterMap& cancel, const std::string& vif, const FilterRecord& record,
          const char* cancelled) {
  if (cancel.erase(vif) != 0) {
    DFW_LOG(LEVEL_DEBUG, cancelled);
  }
  keep[vif] = record;
}

}  // namespace

void DfwOutOfMemory(DfwMain* owner) {
  if (owner != nullptr) {
    try {
      owner->updateRuntimeStatus(kOutOfMemoryError, "", {});
    } catch (...) {
    }
  }
  ::syslog(LOG_ERR, "CFGAGENT_ALLOC_FAIL : CfgAgent error: no memory!");
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

DfwMain::DfwMain(StateCacheConfigTable* stateCacheTable, MsgDispatcher* dispatcher, VelkdbClient* storeClient,
                 std::shared_ptr<ozn::upm::IUPMService> upm)
    : spanConfig(new DfwSpanConfig(this)),
      filterRepo(new DfwFilterRepo),
      filterConfig(new DfwFilterConfig(this, std::move(upm))),
      stateCacheTable(stateCacheTable),
      dispatcher(dispatcher),
      storeClient(storeClient),
      msgCache(new DfwMsgCache(&cacheMutex, this)),
      dfwCache(new DfwCache(this)),
      ntpConfig(new DfwNtpConfig),
      filterOps(new DfwFilterOps(this)) {
  dfwCache->ntpReady = [this] { return IsNtpReady(); };
}

DfwMain::~DfwMain() = default;

void DfwMain::Start(const boost::property_tree::ptree& config) {
  const int queryInterval = config.get<int>("default.filter_query_interval", 0);
  const bool optimization = config.get<bool>("default.config_optimization", false);
  const bool skipNtp = config.get<bool>("default.skip_ntp_check", false);
  if (!dispatcher || !stateCacheTable) {
    DFW_LOG(LEVEL_ERROR, "dfw: Failed to start DFW app: %1, %2", !dispatcher, !stateCacheTable)
        .tag("errorCode:LCP00002");
    return;
  }
  configOptimization = optimization;
  DFW_LOG(LEVEL_DEBUG, "dfw: skip ntp check is enabled:%1", skipNtp);
  skipNtpCheck = skipNtp;
  DfwLib::getHandle();
  filterConfig->Start();
  spanConfig->Init();
  DfwFilterRepo::Links links;
  links.requestVifConfig = [this](const std::string& vif, const FilterRecord& record, bool update, int kind) {
    RequestVifConfig(vif, record, update, kind);
  };
  links.requestRefresh = [this] { RequestRefresh(); };
  // The repository runs on its own threads: the clean-up goes to the loop.
  links.cleanupFilter = [this](const FilterRecord& record) { RequestFilterCleanup(record); };
  links.isVifExcluded = [this](const std::string& vif, uint32_t kind) {
    return spanConfig->IsVifExcluded(vif, kind);
  };
  links.isFilterExcluded = [this](const std::string& vif, uint32_t kind) {
    return spanConfig->IsFilterExcluded(vif, kind);
  };
  links.excludeFilters = [this](const FilterMap& filters, uint32_t kind) {
    spanConfig->ExcludeFilters(filters, kind);
  };
  links.updateVifList = [this](const std::string& vif, const FilterRecord& record, bool added) {
    filterConfig->UpdateVifList(vif, record, added);
  };
  filterRepo->SetLinks(std::move(links));
  filterRepo->Start(queryInterval);
  dispatcher->RegisterComponent(DFW, ComponentPtr(msgCache.get()));
  stateCacheTable->RegisterRuntimeStateObserver(kVifStateType, filterRepo.get());
  ntpConfig->Start(0);
  if (!PostWorkItem(this, &DfwMain::processRequest)) {
    DFW_LOG(LEVEL_ERROR, "dfw: Failed to start the process loop").tag("errorCode:LCP00002");
  }
}

void DfwMain::Stop() {
  if (!dispatcher || !stateCacheTable) return;
  running.store(false);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  filterRepo->Stop();
  filterConfig->Stop();
  dispatcher->UnregisterComponent(ComponentPtr(msgCache.get()));
  stateCacheTable->UnregisterRuntimeStateObserver(filterRepo.get());
  {
    std::lock_guard<std::mutex> lock(requestMutex);
    pending = true;
  }
  requestCond.notify_all();
  ntpConfig->Stop();
}

bool DfwMain::IsNtpReady() const { return skipNtpCheck || ntpConfig->IsNtpWorking(); }

void DfwMain::NotifyUpdate() {
  {
    std::lock_guard<std::mutex> lock(requestMutex);
    pending = true;
  }
  requestCond.notify_all();
  DFW_LOG(LEVEL_DEBUG, "dfw: notifying process loop there's update from DfwMsgCache");
}

void DfwMain::RequestRefresh() {
  {
    std::lock_guard<std::mutex> lock(requestMutex);
    refreshRequested = true;
    pending = true;
  }
  requestCond.notify_all();
}

void DfwMain::RequestFilterCleanup(const FilterRecord& record) {
  {
    std::lock_guard<std::mutex> lock(requestMutex);
    filtersToCleanup[record.info.filterName] = record;
    pending = true;
  }
  requestCond.notify_all();
  DFW_LOG(LEVEL_INFO, "dfw: dfwFilterRepo requests a cleanup of filter %1", record.info.filterName);
}

void DfwMain::RequestVifConfig(const std::string& vif, const FilterRecord& record, bool update, int kind) {
  {
    std::lock_guard<std::mutex> lock(requestMutex);
    if (update && kind == KIND_DFW) {
      Post(dfwVifsToApply, dfwVifsToClear, vif, record, "dfw: ignoring a vif to disable from dfwFilterRepo request");
    } else if (update && kind == KIND_SI) {
      Post(siVifsToApply, siVifsToClear, vif, record, "dfw: ignoring a vif(si) to disable from dfwFilterRepo request");
    } else if (!update && kind == KIND_DFW) {
      Post(dfwVifsToClear, dfwVifsToApply, vif, record, "dfw: ignoring a vif to enable from dfwFilterRepo request");
    } else if (!update && kind == KIND_SI) {
      Post(siVifsToClear, siVifsToApply, vif, record, "dfw: ignoring a vif(si) to enable from dfwFilterRepo request");
    }
    pending = true;
  }
  requestCond.notify_all();
  DFW_LOG(LEVEL_INFO, "dfw: dfwFilterRepo(%1) requests a vif %2 config: %3", FilterTypeToText(kind),
          update ? "update" : "clear", vif);
}

void DfwMain::updateRuntimeStatus(uint32_t errorId, const std::string& metaInfo,
                                  const std::list<UuidHalves>& entities) {
  statusOk.store(errorId == 0);
  if (!storeClient) return;
  std::list<v::RealizationErrorMsg> errors;
  v::RealizationErrorMsg error;
  error.set_error_id(static_cast<v::TransportNodeErrorId>(errorId));
  error.set_meta_info(metaInfo);
  for (const auto& [left, right] : entities) {
    v::UuidMsg* id = error.add_affected_entity();
    id->set_left(left);
    id->set_right(right);
  }
  errors.push_back(std::move(error));
  storeClient->WriteRuntimeStatus(kDfwComponent, errors);
}

}  // namespace CfgAgent
