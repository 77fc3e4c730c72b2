#include "agents/config/runtime/io_worker.h"

#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <boost/system/system_error.hpp>
#include <vector>

#include "agents/config/runtime/configuration.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/work_group.h"

namespace CfgAgent {

namespace {
int32_t ProcessorsOnline() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int32_t>(n) : 0;
}
}  // namespace

int32_t Configuration::_ioThreads = ProcessorsOnline();
int32_t Configuration::_workThreads = Configuration::DEFAULT_WORK_THREADS;

void Configuration::SetThreads(int32_t ioThreads, int32_t workThreads) {
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  _ioThreads = ioThreads;
  _workThreads = workThreads;
}

void Configuration::GetThreads(int32_t& ioThreads, int32_t& workThreads) {
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  ioThreads = _ioThreads;
  workThreads = _workThreads;
}

std::recursive_mutex& GetGlobalMutex() {
  static std::recursive_mutex* mutex = new std::recursive_mutex;
  return *mutex;
}

namespace {
boost::shared_ptr<boost::asio::io_service> g_ioService;
boost::shared_ptr<WorkGroup> g_workGroup;
std::vector<boost::intrusive_ptr<IOWorker>> g_ioWorkers;
}  // namespace

boost::asio::io_service& GetIoService() {
  if (!g_ioService) g_ioService.reset(new boost::asio::io_service);
  return *g_ioService;
}

IOWorker::IOWorker() : work(new boost::asio::io_service::work(GetIoService())) {}

IOWorker::~IOWorker() = default;

void IOWorker::WorkerProc() {
  boost::system::error_code ec;
  GetIoService().run(ec);
  if (ec) throw boost::system::system_error(ec);
}

void EffectiveThreadCounts(int32_t& ioThreads, int32_t& workThreads) {
  if (workThreads < 1) {
    CFGAGENT_LOG(LEVEL_WARN, "workThreads %1 is not a positive count, using %2", workThreads,
                 Configuration::DEFAULT_WORK_THREADS);
    workThreads = Configuration::DEFAULT_WORK_THREADS;
  }
  if (ioThreads >= workThreads) {
    // Half the group stays free for the dispatcher, the link loops and the
    // short items.
    int32_t clamped = workThreads / 2;
    CFGAGENT_LOG(LEVEL_WARN, "ioThreads %1 leaves no work thread of %2 free, using %3 io threads", ioThreads,
                 workThreads, clamped);
    ioThreads = clamped;
  }
}

void StartWorkers(ozn::metrics::MetricRegistry& registry) {
  int32_t ioThreads = 0, workThreads = 0;
  Configuration::GetThreads(ioThreads, workThreads);
  EffectiveThreadCounts(ioThreads, workThreads);
  GetIoService();
  if (GetIoService().stopped()) GetIoService().restart();
  g_workGroup = WorkGroup::CreateInstance(registry);
  g_workGroup->Start(workThreads);
  for (int32_t i = 0; i < ioThreads; ++i) {
    boost::intrusive_ptr<IOWorker> worker(new IOWorker);
    PostWorkItem(worker.get(), &IOWorker::WorkerProc);
    g_ioWorkers.push_back(worker);
  }
}

void StopWorkers() {
  g_ioWorkers.clear();
  GetIoService().stop();
  if (g_workGroup) {
    g_workGroup->Stop();
    WorkGroup::ReleaseInstance();
    g_workGroup.reset();
  }
  // Handlers that the stop left queued (cancelled timer waits) hold their
  // timers and the timers their owners: run them now, so those go while the
  // rest of the process still exists.
  GetIoService().restart();
  GetIoService().poll();
  GetIoService().stop();
}

}  // namespace CfgAgent
