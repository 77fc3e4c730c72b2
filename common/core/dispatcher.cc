#include "common/core/dispatcher.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "common/core/library_log_level.h"
#include "common/core/strings.h"


namespace ozn {

namespace {
const char* bool_text(bool value) { return value ? "true" : "false"; }

// A dispatcher may be run on one thread and stopped from another (a
// library's provider run by its host's thread): the work guard's
// replacement and release take this lock. Both are rare, so one lock
// serves every dispatcher.
std::mutex& WorkMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

std::atomic<uint32_t> Dispatcher::ID{0};

Dispatcher::Dispatcher() : id_(ID.fetch_add(1)) {}

Dispatcher::~Dispatcher() = default;

// ---- AsioDispatcher ----

AsioDispatcher::AsioDispatcher()
    : owned_service_(new boost::asio::io_service), service_(owned_service_.get()) {
  OZN_CORE_LOG(OZN_TRACE).put("AsioDispatcher[%u]: created", id_);
}

AsioDispatcher::AsioDispatcher(boost::asio::io_service& service) : service_(&service) {
  OZN_CORE_LOG(OZN_TRACE).put("AsioDispatcher[%u]: created", id_);
}

AsioDispatcher::AsioDispatcher(boost::asio::io_service* service)
    : owned_service_(service ? nullptr : new boost::asio::io_service),
      service_(service ? service : owned_service_.get()) {
  OZN_CORE_LOG(OZN_TRACE).put("AsioDispatcher[%u]: created", id_);
}

AsioDispatcher::~AsioDispatcher() {
  try {
    OZN_CORE_LOG(OZN_TRACE).put("AsioDispatcher[%u]: is being destroyed", id_);
    // A borrowed io_service may have other owners' work: only let go of ours.
    DoStop(owned_service_ != nullptr);
    threads_.join_all();
    OZN_CORE_LOG(OZN_TRACE).put("AsioDispatcher[%u]: all threads joined", id_);
  } catch (...) {
    ::ozn::LogExceptionAndAbort("~AsioDispatcher", "errorCode:CMNLIB9999", core::kLogComponent, core::library_log_level);
  }
  work_.reset();
  owned_service_.reset();
}

void AsioDispatcher::PostImpl(Callback&& callback) { boost::asio::post(*service_, std::move(callback)); }

void AsioDispatcher::DispatchImpl(Callback&& callback) { boost::asio::dispatch(*service_, std::move(callback)); }

bool AsioDispatcher::RunsInThisThreadImpl() const { return service_->get_executor().running_in_this_thread(); }

void AsioDispatcher::RunImpl() { RunImpl(1, true); }

void AsioDispatcher::RunImpl(uint64_t num_threads, bool blocking) {
  OZN_CORE_LOG(OZN_DEBUG)
      .put("AsioDispatcher[%u]: run(num_threads: %zu, blocking: %s)", id_,
           static_cast<size_t>(num_threads), bool_text(blocking));

  OZN_CORE_LOG(OZN_TRACE).put("AsioDispatcher[%u]: reset io_service", id_);
  service_->restart();

  OZN_CORE_LOG(OZN_TRACE).put("AsioDispatcher[%u]: create io_service work", id_);
  // The new guard exists before the old one goes, so the io_service never
  // sees its work count reach zero in between.
  {
    std::lock_guard<std::mutex> lock(WorkMutex());
    std::unique_ptr<Work> previous(std::move(work_));
    work_.reset(new Work(service_->get_executor()));
  }

  if (blocking && num_threads == 1) {
    OZN_CORE_LOG(OZN_TRACE).put("AsioDispatcher[%u]: block until io_service::run returns", id_);
    service_->run();
    return;
  }

  OZN_CORE_LOG(OZN_TRACE)
      .put("AsioDispatcher[%u]: create %zu thread(s)", id_, static_cast<size_t>(num_threads));
  boost::asio::io_service* service = service_;
  for (uint64_t i = 0; i < num_threads; ++i) threads_.create_thread([service] { service->run(); });

  if (!blocking) return;

  OZN_CORE_LOG(OZN_TRACE)
      .put("AsioDispatcher[%u]: block until io_service::run returns on all threads", id_);
  threads_.join_all();
  OZN_CORE_LOG(OZN_TRACE).put("AsioDispatcher[%u]: all threads joined", id_);
}

void AsioDispatcher::StopImpl(bool force) { DoStop(force); }

void AsioDispatcher::DoStop(bool force) {
  OZN_CORE_LOG(OZN_DEBUG).put("AsioDispatcher[%u]: stop(force: %s)", id_, bool_text(force));

  OZN_CORE_LOG(OZN_TRACE).put("AsioDispatcher[%u]: releasing io_service work", id_);
  {
    std::lock_guard<std::mutex> lock(WorkMutex());
    work_.reset();
  }

  if (force) {
    OZN_CORE_LOG(OZN_TRACE).put("AsioDispatcher[%u]: stopping io_service", id_);
    service_->stop();
    OZN_CORE_LOG(OZN_TRACE).put("AsioDispatcher[%u]: interrupting all threads", id_);
    threads_.interrupt_all();
  }
  OZN_CORE_LOG(OZN_TRACE).put("AsioDispatcher[%u]: stopped", id_);
}

void AsioDispatcher::StopAndWait(bool force) {
  StopImpl(force);
  OZN_CORE_LOG(OZN_TRACE).put("AsioDispatcher[%u]: waiting for all async work to complete", id_);
  if (threads_.is_this_thread_in()) {
    std::ostringstream self;
    self << boost::this_thread::get_id();
    throw std::runtime_error(string_format(
        "AsioDispatcher[%u]::StopAndWait: - joining thread group from one of its thread (%s) "
        "will cause deadlock!",
        id_, self.str().c_str()));
  }
  threads_.join_all();
  OZN_CORE_LOG(OZN_TRACE).put("AsioDispatcher[%u]: all async work done", id_);
}

// ---- ManualDispatcher ----

ManualDispatcher::ManualDispatcher() { OZN_CORE_LOG(OZN_TRACE).put("ManualDispatcher: created"); }

ManualDispatcher::~ManualDispatcher() {
  OZN_CORE_LOG(OZN_TRACE).put("ManualDispatcher: is being destroyed");
}

void ManualDispatcher::PostImpl(Callback&& callback) {
  OZN_CORE_LOG(OZN_DEBUG).put("ManualDispatcher: posting");
  callbacks_.push_back(std::move(callback));
}

void ManualDispatcher::DispatchImpl(Callback&& callback) {
  OZN_CORE_LOG(OZN_DEBUG).put("ManualDispatcher: dispatching");
  callbacks_.push_back(std::move(callback));
}

void ManualDispatcher::RunImpl() {
  const size_t count = callbacks_.size();
  OZN_CORE_LOG(OZN_DEBUG).put("ManualDispatcher: Running %zu callbacks", count);
  for (size_t i = 0; i < count; ++i) {
    // A callback may hand new ones to this dispatcher, which can move the
    // list; run a copy so the running one stays put.
    Callback callback = callbacks_[i];
    callback();
  }
}

void ManualDispatcher::StopImpl(bool force) {
  OZN_CORE_LOG(OZN_DEBUG).put("ManualDispatcher: ignoring Stop(force=%s)", bool_text(force));
}

// ---- NoopDispatcher ----

NoopDispatcher::NoopDispatcher() { OZN_CORE_LOG(OZN_TRACE).put("NoopDispatcher: created"); }

NoopDispatcher::~NoopDispatcher() { OZN_CORE_LOG(OZN_TRACE).put("NoopDispatcher: is being destroyed"); }

void NoopDispatcher::PostImpl(Callback&&) {
  OZN_CORE_LOG(OZN_DEBUG).put("NoopDispatcher: ignoring Post()");
}

void NoopDispatcher::DispatchImpl(Callback&&) {
  OZN_CORE_LOG(OZN_DEBUG).put("NoopDispatcher: ignoring Dispatch()");
}

void NoopDispatcher::RunImpl() { OZN_CORE_LOG(OZN_DEBUG).put("NoopDispatcher: ignoring Run()"); }

void NoopDispatcher::StopImpl(bool force) {
  OZN_CORE_LOG(OZN_DEBUG).put("NoopDispatcher: ignoring Stop(force=%s)", bool_text(force));
}

}  // namespace ozn
