// Stand-ins for the rest of the overlay module (see rtsock_standins.h).
#include "rtsock_standins.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "hxk/lock.h"
#include "hxk/util.h"
#include "log_standin.h"

namespace fake {
std::vector<std::string> log;
std::vector<uint32_t> ifUpdates;
std::mutex tasksMu;
std::vector<ozn_HelperTask> tasks;
HXK_ReturnStatus postResult = HXK_OK;
std::vector<hxk_int64> timersArmed;
bool timerPending = false;

size_t RunTasks() {
  std::vector<ozn_HelperTask> run;
  {
    std::lock_guard<std::mutex> g(tasksMu);
    run.swap(tasks);
  }
  for (const ozn_HelperTask& t : run) t.fn(reinterpret_cast<void*>(t.arg));
  return run.size();
}
size_t Posted() {
  std::lock_guard<std::mutex> g(tasksMu);
  return tasks.size();
}
std::mutex logMu;
size_t LogCount(const std::string& text) {
  std::lock_guard<std::mutex> g(logMu);
  size_t n = 0;
  for (const std::string& l : log) n += l.find(text) != std::string::npos;
  return n;
}
void Reset() {
  {
    std::lock_guard<std::mutex> g(logMu);
    log.clear();
  }
  ifUpdates.clear();
  {
    std::lock_guard<std::mutex> g(tasksMu);
    tasks.clear();
  }
  postResult = HXK_OK;
  timersArmed.clear();
  timerPending = false;
}
}  // namespace fake

extern ozn_Spinlock gnl2ModuleLock;

namespace fake {
void MakeModuleLock() {
  hxk_SpinlockCreateProps p{};
  hxk_NameInitialize(&p.name, "gnl2");
  p.type = HXK_SPINLOCK;
  p.domain = HXK_INVALID_LOCK_DOMAIN_ID;
  p.rank = GNL2_RANK_MODULE;
  hxk_Spinlock l = nullptr;
  if (hxk_SpinlockCreate(&p, &l) != HXK_OK) std::abort();
  gnl2ModuleLock = reinterpret_cast<ozn_Spinlock>(l);
}
void DropModuleLock() {
  if (gnl2ModuleLock != OZN_INVALID_LOCK) hxk_SpinlockDestroy(GNL2_L(gnl2ModuleLock));
  gnl2ModuleLock = OZN_INVALID_LOCK;
}
}  // namespace fake

hxk_LogHandle gnl2LogHandle = nullptr;
hxk_LogHandle gnl2LogThrotHandle = nullptr;
ozn_Spinlock gnl2ModuleLock = OZN_INVALID_LOCK;
hxk_TcpipInstance gnl2Netstack = nullptr;

int GNL2_LogLevel(hxk_LogHandle) { return 6; }
GNL2_TEST_LOG_LINE(&fake::log, &fake::logMu)  // the socket's thread logs too
void GNL2_IFMIPOrNetmaskUpdateCB(uint32_t ifIndex) { fake::ifUpdates.push_back(ifIndex); }

HXK_ReturnStatus ozn_HelperPostTask(ozn_HelperQueue, const ozn_HelperTask* task) {
  if (fake::postResult != HXK_OK) return fake::postResult;
  std::lock_guard<std::mutex> g(fake::tasksMu);
  fake::tasks.push_back(*task);
  return HXK_OK;
}
hxk_LockDomainID OZN_LockGetDomainID(void) { return 0; }
HXK_ReturnStatus ozn_TimerScheduleOneShot(const ozn_TimerRecord* record, hxk_Timer* out) {
  fake::timersArmed.push_back(record->timeoutUs);
  fake::timerPending = true;
  *out = 1;
  return HXK_OK;
}
hxk_uint32 ozn_TimerIsPending(hxk_Timer timer) { return timer != 0 && fake::timerPending ? 1u : 0u; }
HXK_ReturnStatus ozn_TimerCancel(hxk_Timer, hxk_Bool) {
  fake::timerPending = false;
  return HXK_OK;
}
