// Host object, thread context, the host log and the panic trap.
#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/hxk/src/internal.h"

namespace hxk {

std::atomic<Host::Impl*> gSoleHost{nullptr};

namespace {

std::mutex gHostsMu;
std::vector<Host::Impl*> gHosts;  // live hosts, oldest first

// Kept with gHosts, under gHostsMu.
void HostsChanged() {
  gSoleHost.store(gHosts.size() == 1 ? gHosts.front() : nullptr, std::memory_order_release);
}
// The packet path asks for its host on every call: these are read without
// the dynamic TLS look-up (the library is loaded with its program).
#define HXK_FAST_TLS __attribute__((tls_model("initial-exec")))
thread_local std::vector<Host::Impl*> tScopes HXK_FAST_TLS;
// tScopes.back(): the vector's thread-exit guard is reached only through
// the dynamic TLS call, so the asking path reads this plain copy instead.
thread_local Host::Impl* tScopeTop HXK_FAST_TLS = nullptr;
// The context's host, read the same way: every frame asks for its host
// several times.
thread_local Host::Impl* tThreadHost HXK_FAST_TLS = nullptr;
constexpr size_t kMaxLines = 200000;

}  // namespace

ThreadContext::ThreadContext() {
  static std::atomic<uint64_t> next{1};
  serial = next++;
}

thread_local ThreadContext* tCtx HXK_FAST_TLS = nullptr;

ThreadContext& MakeCtx() {
  thread_local ThreadContext ctx HXK_FAST_TLS;
  tCtx = &ctx;
  return ctx;
}

void SetThreadHost(Host::Impl* host) {
  Ctx().host = host;
  tThreadHost = host;
}

Host::Impl* CurrentHost() {
  if (Host::Impl* h = tThreadHost) return h;
  if (Host::Impl* top = tScopeTop) return top;
  // gHosts.front() when it is the only one.
  if (Host::Impl* sole = gSoleHost.load(std::memory_order_acquire)) return sole;
  std::lock_guard<std::mutex> lk(gHostsMu);
  return gHosts.empty() ? nullptr : gHosts.front();
}

hxk_ModuleID CurrentModule() {
  ThreadContext& ctx = Ctx();
  return ctx.modules.empty() ? HXK_INVALID_MODULE_ID : ctx.modules.back();
}

int CurrentPCPU(Host::Impl& host) {
  ThreadContext& ctx = Ctx();
  if (ctx.pcpu < 0) ctx.pcpu = int(host.nextPcpu++ % host.config.pcpus);
  return ctx.pcpu % int(host.config.pcpus);
}

std::string Format(const char* fmt, va_list ap) {
  // Most lines fit here, and are formatted once rather than measured first.
  char shortLine[1024];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(shortLine, sizeof shortLine, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  if (size_t(n) < sizeof shortLine) return std::string(shortLine, size_t(n));
  std::string out(size_t(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(size_t(n));
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Format(fmt, ap);
  va_end(ap);
  return s;
}

std::string DescribeAddress(const void* address) {
  Dl_info info{};
  char buf[64];
  snprintf(buf, sizeof buf, "%p", address);
  if (address && dladdr(address, &info) && info.dli_fname) {
    std::string out = buf;
    if (info.dli_sname) {
      int failed = 0;
      char* plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &failed);
      out += Format(" (%s+%#lx", failed == 0 && plain ? plain : info.dli_sname,
                    (unsigned long)((const char*)address - (const char*)info.dli_saddr));
      free(plain);
    } else {
      out += " (";
    }
    const char* base = strrchr(info.dli_fname, '/');
    out += Format("%s%s", info.dli_sname ? " in " : "", base ? base + 1 : info.dli_fname);
    // Hidden symbols have no name: the offset still finds the line.
    if (!info.dli_sname) out += Format("+%#lx", (unsigned long)((const char*)address - (const char*)info.dli_fbase));
    out += ")";
    return out;
  }
  return buf;
}

namespace {
uint64_t NextHostSerial() {
  static std::atomic<uint64_t> serials{1};
  return serials++;
}
}  // namespace

Host::Impl::Impl(Host& o, HostConfig cfg)
    : owner(o),
      config(std::move(cfg)),
      clock(config.manualClock),
      wallStart(std::chrono::system_clock::now()),
      seed(config.seed) {
  serial = NextHostSerial();
  if (config.pcpus == 0) config.pcpus = 1;
  if (!config.lockChecks) config.lockChecks = HXK_LOCK_CHECKS != 0;
  pcpuSlots.reset(new SlotWord[config.pcpus]);
  if (config.logToStderr) stderrLog = std::make_unique<StreamWriter>(STDERR_FILENO);
  clock.onStall = [this](const std::string& text) { log(text); };
}

void Host::Impl::log(const std::string& line) { log(std::string(line)); }

void Host::Impl::log(std::string&& line) {
  std::string text = std::move(line);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::lock_guard<std::mutex> lk(logMu);
  if (stderrLog) stderrLog->line(config.name, text);
  lines.push_back(std::move(text));
  if (lines.size() > kMaxLines) lines.pop_front();
}

void Host::Impl::panic(const std::string& text) {
  log("PANIC: " + text);
  if (!config.trapPanics) {
    if (stderrLog) stderrLog->flush();
    fprintf(stderr, "%s: PANIC: %s\n", config.name.c_str(), text.c_str());
    abort();
  }
  std::lock_guard<std::mutex> lk(logMu);
  panicTexts.push_back(text);
}

void Host::Impl::leak(const std::string& text) {
  log("LEAK: " + text);
  std::lock_guard<std::mutex> lk(logMu);
  leakTexts.push_back(text);
}


Host::Host(HostConfig config) : impl_(std::make_unique<Impl>(*this, std::move(config))) {
  impl_->worlds = MakeWorlds();
  impl_->events = MakeEvents(*impl_);
  std::lock_guard<std::mutex> lk(gHostsMu);
  gHosts.push_back(impl_.get());
  HostsChanged();
  OptionsChanged();
}

namespace {

// Newest first. A module's worlds give back the uses they hold as they wind
// down after its ports and portsets went; an unload before that finds it
// busy, so a busy module is tried again until `deadline`.
HXK_ReturnStatus UnloadEveryModule(Host::Impl& host, std::string* error,
                                   std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::vector<ModuleState> loaded = ListModules(host);
    if (loaded.empty()) return HXK_OK;
    HXK_ReturnStatus s = UnloadModule(host, loaded.back().name, error);
    if (s == HXK_BUSY && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (s != HXK_OK) return s;
  }
}

}  // namespace

Host::~Host() {
  Scope scope(*this);
  std::string error;
  // Whoever shuts a host down unloads first and waits there; a module still
  // held here stays, and its worlds are ended below.
  if (UnloadEveryModule(*impl_, &error, std::chrono::steady_clock::now()) != HXK_OK) {
    impl_->log("host shut-down: " + error);
  }
  {
    // Other layers go first, newest first, while worlds still run.
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> services;
    {
      std::lock_guard<std::mutex> lk(impl_->serviceMu);
      services.swap(impl_->services);
      impl_->serial = NextHostSerial();
    }
    while (!services.empty()) services.pop_back();
  }
  StopEvents(*impl_);
  StopTimersAndHelpers(*impl_);
  StopWorlds(*impl_);
  DestroyRemainingHeaps(*impl_);
  std::lock_guard<std::mutex> lk(gHostsMu);
  gHosts.erase(std::remove(gHosts.begin(), gHosts.end(), impl_.get()), gHosts.end());
  HostsChanged();
  OptionsChanged();
}

Host* Host::Current() {
  Host::Impl* impl = CurrentHost();
  return impl ? &impl->owner : nullptr;
}

Host::Scope::Scope(Host& host) {
  tScopes.push_back(host.impl_.get());
  tScopeTop = tScopes.back();
}
Host::Scope::~Scope() {
  tScopes.pop_back();
  tScopeTop = tScopes.empty() ? nullptr : tScopes.back();
}

const HostConfig& Host::config() const { return impl_->config; }
const std::string& Host::name() const { return impl_->config.name; }
uint64_t Host::nowNs() const { return impl_->clock.now(); }

void Host::advance(std::chrono::nanoseconds by) {
  if (!impl_->clock.manual()) {
    impl_->panic("advance() on a host with a real clock");
    return;
  }
  impl_->clock.advance(uint64_t(by.count()));
}

HXK_ReturnStatus Host::load(const std::string& module, const std::vector<std::string>& params,
                            std::string* error) {
  Scope scope(*this);
  return LoadModule(*impl_, module, params, error);
}

HXK_ReturnStatus Host::unload(const std::string& name, std::string* error) {
  Scope scope(*this);
  return UnloadModule(*impl_, name, error);
}

HXK_ReturnStatus Host::unloadAll(std::string* error) {
  Scope scope(*this);
  return UnloadEveryModule(*impl_, error, std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

std::vector<ModuleState> Host::modules() const { return ListModules(*impl_); }

bool Host::isLoaded(const std::string& name) const {
  for (auto& m : ListModules(*impl_)) {
    if (m.name == name) return true;
  }
  return false;
}

std::vector<std::string> Host::logLines() const {
  std::lock_guard<std::mutex> lk(impl_->logMu);
  return {impl_->lines.begin(), impl_->lines.end()};
}

void Host::flushLog() {
  if (impl_->stderrLog) impl_->stderrLog->flush();
}

void Host::clearLog() {
  std::lock_guard<std::mutex> lk(impl_->logMu);
  impl_->lines.clear();
}

std::vector<std::string> Host::panics() const {
  std::lock_guard<std::mutex> lk(impl_->logMu);
  return impl_->panicTexts;
}

std::vector<std::string> Host::takePanics() {
  std::lock_guard<std::mutex> lk(impl_->logMu);
  return std::exchange(impl_->panicTexts, {});
}

std::vector<std::string> Host::leaks() const {
  std::lock_guard<std::mutex> lk(impl_->logMu);
  return impl_->leakTexts;
}

std::vector<std::string> Host::takeLeaks() {
  std::lock_guard<std::mutex> lk(impl_->logMu);
  return std::exchange(impl_->leakTexts, {});
}

void Host::drainEvents() { DrainEvents(*impl_); }

namespace {

// Services live as long as their host, so a thread remembers the ones it
// asked for; the packet path asks for several on every packet.
struct ServiceCacheEntry {
  uint64_t host = 0;
  const char* type = nullptr;  // the type's name, as the lookup's type_index gives it
  void* service = nullptr;
};
constexpr size_t kServiceCacheSize = 8;
thread_local ServiceCacheEntry tServiceCache[kServiceCacheSize] HXK_FAST_TLS;
thread_local size_t tServiceCacheNext HXK_FAST_TLS = 0;

void* Remember(uint64_t host, std::type_index type, void* service) {
  ServiceCacheEntry& e = tServiceCache[tServiceCacheNext++ % kServiceCacheSize];
  e = ServiceCacheEntry{host, type.name(), service};
  return service;
}

}  // namespace

void* Host::serviceSlot(std::type_index type, const std::function<std::shared_ptr<void>()>& make) {
  const uint64_t host = impl_->serial.load(std::memory_order_relaxed);
  // Type names compare as type_info does: the same pointer within one
  // binary, else the same text unless the name is local to its binary ('*').
  const char* name = type.name();
  for (const ServiceCacheEntry& e : tServiceCache)
    if (e.host == host && e.type == name) return e.service;
  if (name[0] != '*') {
    for (const ServiceCacheEntry& e : tServiceCache)
      if (e.host == host && e.type && strcmp(e.type, name) == 0) return e.service;
  }
  {
    std::lock_guard<std::mutex> lk(impl_->serviceMu);
    for (auto& [t, p] : impl_->services) {
      if (t == type) return Remember(host, type, p.get());
    }
  }
  // Made outside the lock: a service may ask for the services it builds on.
  std::shared_ptr<void> made = make();
  std::lock_guard<std::mutex> lk(impl_->serviceMu);
  for (auto& [t, p] : impl_->services) {
    if (t == type) return Remember(host, type, p.get());
  }
  impl_->services.emplace_back(type, made);
  return Remember(host, type, made.get());
}

void Panic(const std::string& text) {
  Host::Impl* host = CurrentHost();
  if (host) {
    host->panic(text);
  } else {
    fprintf(stderr, "PANIC: %s\n", text.c_str());
    abort();
  }
}

void CheckMaySleep(const char* what) { CheckMaySleepExcept(what, nullptr); }

void SetThreadPCPU(unsigned pcpu) { Ctx().pcpu = int(pcpu); }

}  // namespace hxk
