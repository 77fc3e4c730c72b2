// The firewall application's answers to the command socket, and the status
// text of its process loop.
#include <mutex>

#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_msg_cache.h"

namespace CfgAgent {

std::string getStatusText(const DfwStatus& status) {
  return "MP version: " + std::to_string(status.versionMajor) + "." + std::to_string(status.versionMinor) +
         ", globalAddr: " + (status.globalAddr ? "1" : "0") + ", fastPath: " + (status.fastpath ? "1" : "0");
}

// Holding `cacheMutex` for the whole lookup keeps DfwMsgCache::UpdateDesiredState and the object
// cache's rebuild, which use the same mutex, from changing the data midway; in turn a long lookup
// holds both of them up.
bool DfwMain::GetRules(const std::string& vifId, const DfwSectionList::SectionReport& report) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  return dfwCache->getRules(vifId, report);
}

bool DfwMain::GetAddrsets(const std::string& vifId, const DfwCache::AddrSetReport& report) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  return dfwCache->getAddrSets(vifId, report);
}

bool DfwMain::GetProfiles(const std::string& vifId, const DfwCache::ProfileReport& report) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  return dfwCache->getProfiles(vifId, report);
}

bool DfwMain::GetContainers(const std::string& vifId, const DfwCache::AddrSetReport& report, bool all) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  return dfwCache->getContainers(vifId, report, all);
}

// `report` runs with `cacheMutex` held, so it must not call this or another query of the class:
// the mutex is not recursive. The two times are atomics and could be read without the lock, but
// the update counts are plain integers that the message cache increments under it.
bool DfwMain::GetCounters(const CounterReport& report) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  report("last update process time (ms)", lastUpdateMs.load());
  report("maximum update process time (ms)", maxUpdateMs.load());
  report("dfw update counter", msgCache->dfwUpdateCount);
  report("barrier update counter", msgCache->barrierUpdateCount);
  report("global address update counter", msgCache->globalAddrUpdateCount);
  report("fastpath update counter", msgCache->fastpathUpdateCount);
  report("idfw update counter", msgCache->idfwUpdateCount);
  report("ids update counter", msgCache->idsUpdateCount);
  return true;
}

}  // namespace CfgAgent
