#include "agents/config/dfw/dfw_filter_repo.h"

#include <chrono>
#include <exception>

#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"
#include "agents/config/runtime/dataplane_hxklink.h"
#include "agents/config/runtime/work_group.h"
#include "lumofw/lumofw.h"

namespace CfgAgent {

DfwFilterRepo::DfwFilterRepo() : gate_(std::make_shared<LinkGate>()), kernelCall_(FW_Ioctl) {
  gate_->repo = this;
  std::shared_ptr<LinkGate> gate = gate_;
  _kernelLink.reset(new DataplaneHxklink(
      kLinkName,
      [gate](const unsigned char* message, int length) {
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (gate->repo != nullptr) gate->repo->DataplanePktHandler(message, length);
      },
      [gate](DataplaneLink* link, DataplaneLink::LinkStatus status) {
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (gate->repo != nullptr) gate->repo->OnLinkStatusChange(link, status);
      },
      DataplaneLink::HealthCheck(), kLinkBufferSize));
  DFW_LOG(LEVEL_INFO, "dfw: Created DfwFilterRepo instance");
}

DfwFilterRepo::~DfwFilterRepo() {
  CloseLink();
  DFW_LOG(LEVEL_INFO, "dfw: Destroyed DfwFilterRepo instance");
}

void DfwFilterRepo::Start(int queryInterval) {
  if (queryInterval > 0) _queryInterval.store(static_cast<uint32_t>(queryInterval));
  PostWorkItem(this, &DfwFilterRepo::queryFilterLoop);
  PostWorkItem(this, &DfwFilterRepo::queryFilter);
  _kernelLink->Start();
  DFW_LOG(LEVEL_INFO, "dfw: DfwFilterRepo started");
}

void DfwFilterRepo::Stop() {
  {
    std::lock_guard<std::mutex> lock(_queryMutex);
    _running.store(false);
  }
  _queryCond.notify_one();
  {
    std::lock_guard<std::mutex> lock(tickMutex_);
  }
  tickCond_.notify_all();
  CloseLink();
}

void DfwFilterRepo::CloseLink() {
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->repo = nullptr;
  }
  _kernelLink->Close();
}

// Counted, not only signalled: a wake-up that comes while the worker is in
// a pass or not yet waiting (the ticker's first, at start) still starts the
// next pass, instead of leaving new filters unconfigured for an interval.
void DfwFilterRepo::Wake() {
  {
    std::lock_guard<std::mutex> lock(_queryMutex);
    queryPending_ = true;
  }
  _queryCond.notify_one();
}

void DfwFilterRepo::queryFilterLoop() {
  std::unique_lock<std::mutex> lock(tickMutex_);
  while (_running.load()) {
    Wake();
    tickCond_.wait_for(lock, std::chrono::seconds(_queryInterval.load()), [this] { return !_running.load(); });
  }
}

void DfwFilterRepo::queryFilter() {
  std::unique_lock<std::mutex> lock(_queryMutex);
  while (_running.load()) {
    _queryCond.wait(lock, [this] { return queryPending_ || !_running.load(); });
    // A stopped repository asks nothing more of the application.
    if (!_running.load()) break;
    queryPending_ = false;
    // Free while the pass runs: the wake-ups it causes must not wait for it.
    lock.unlock();
    QueryPass();
    lock.lock();
  }
}

void DfwFilterRepo::QueryPass() {
  DFW_LOG(LEVEL_DEBUG, "dfw: Querying kernel filters");
  try {
    FilterMap newDfw, newSi;
    readKernelFilters(newDfw, newSi);
    for (const auto& [vif, record] : newDfw) {
      const bool hasVif = vif.rfind(kPlaceholderPrefix, 0) != 0;
      if (links_.requestVifConfig) links_.requestVifConfig(vif, record, hasVif, FILTER_TYPE_DFW);
      if (links_.updateVifList) links_.updateVifList(vif, record, hasVif);
    }
    for (const auto& [vif, record] : newSi) {
      if (links_.requestVifConfig) links_.requestVifConfig(vif, record, true, FILTER_TYPE_SI);
    }
  } catch (const std::exception& e) {
    DFW_LOG(LEVEL_WARN, "dfw: Failed to query kernel fitlers: %1", e.what());
  }
}

FilterMap DfwFilterRepo::GetFilters(uint32_t kind) const {
  std::shared_lock<std::shared_mutex> lock(_filterLock);
  return kind == FILTER_TYPE_SI ? _siFilters : _dfwFilters;
}

void DfwFilterRepo::SetFilters(uint32_t kind, FilterMap filters) {
  std::unique_lock<std::shared_mutex> lock(_filterLock);
  (kind == FILTER_TYPE_SI ? _siFilters : _dfwFilters) = std::move(filters);
}

bool DfwFilterRepo::GetVifFilter(const std::string& vif, uint32_t kind, std::string& lsp) const {
  std::shared_lock<std::shared_mutex> lock(_filterLock);
  if (kind == FILTER_TYPE_DFW) {
    DFW_LOG(LEVEL_DEBUG, "dfw: Getting dfw filter of vif %1\n", vif);
  } else if (kind == FILTER_TYPE_SI) {
    DFW_LOG(LEVEL_DEBUG, "dfw: Getting si filter of vif %1\n", vif);
  } else {
    DFW_LOG(LEVEL_DEBUG, "dfw: Getting default dfw filter of vif %1\n", vif);
  }
  const FilterMap& filters = kind == FILTER_TYPE_SI ? _siFilters : _dfwFilters;
  auto it = filters.find(vif);
  if (it == filters.end()) return false;
  lsp = it->second.info.lspId;
  DFW_LOG(LEVEL_TRACE, "dfw: find vif %1 with %2 filter %3, lsp: %4\n", vif, FilterTypeToText(kind),
          it->second.info.filterName, lsp);
  return true;
}

bool DfwFilterRepo::IsVifExcluded(const std::string& vif, uint32_t kind) const {
  return links_.isVifExcluded && links_.isVifExcluded(vif, kind);
}

}  // namespace CfgAgent
