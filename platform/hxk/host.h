// The host: every piece of platform state hangs off one Host, so a test
// process can run two hosts side by side.
//
// Platform calls made by a thread find their host through the thread's
// context: platform threads (worlds, timer queues, helpers) carry theirs;
// any other thread uses the host it entered with Host::Scope, else the first
// host still alive in the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "hxk/status.h"

namespace hxk {

struct HostConfig {
  std::string name = "host";
  // Per-host directory for devices, channels and sockets ($HXK_ROOT).
  std::filesystem::path root;
  unsigned pcpus = 4;
  uint64_t machineMemory = 32ull << 30;  // bytes; also hxk_MachMemMaxAddr
  std::string buildType = "RELEASE";     // "RELEASE", "BETA" or "DEBUG"
  uint32_t seed = 0;                     // 0: random
  bool manualClock = false;              // time moves only by advance()
  // Panics are recorded and the call goes on instead of aborting; tests.
  bool trapPanics = false;
  // Whether a lock may be taken while one of equal rank (same domain) is held.
  bool equalRanksNest = false;
  // Locks check their handle, rank order, nesting and sleeps under them.
  // Unset: on in sanitizer and debug builds, off otherwise (the packet path
  // then takes a lock as a kernel does).
  std::optional<bool> lockChecks;
  // Directories searched for "NAME.so"; the build's module folder is last.
  std::vector<std::filesystem::path> modulePath;
  // Copy of every log line to stderr.
  bool logToStderr = false;
  // Advanced options by "Group/Name" (hxk_ConfigParamOpen).
  std::map<std::string, std::string> options;
};

struct ModuleState {
  hxk_ModuleID id;
  std::string name;
  std::string path;
  std::string version;
  std::vector<std::string> provides;
  std::vector<std::string> requires_;
  int useCount;
};

class Host {
 public:
  explicit Host(HostConfig config = {});
  ~Host();  // unloads modules in reverse load order, then ends every world
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The calling thread's host (see above); null when there is none.
  static Host* Current();
  // Makes `host` the calling thread's host for the scope.
  class Scope {
   public:
    explicit Scope(Host& host);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  const HostConfig& config() const;
  const std::string& name() const;

  // Clock: nanoseconds since the host started.  advance() needs a manual
  // clock; it fires timers and ends timed waits in deadline order.
  uint64_t nowNs() const;
  void advance(std::chrono::nanoseconds by);

  // Modules.  `module` is a name (searched as NAME.so) or a path; params are
  // "name=value" texts.  error gets the reason of a failure.
  HXK_ReturnStatus load(const std::string& module, const std::vector<std::string>& params = {},
                        std::string* error = nullptr);
  HXK_ReturnStatus unload(const std::string& name, std::string* error = nullptr);
  HXK_ReturnStatus unloadAll(std::string* error = nullptr);
  std::vector<ModuleState> modules() const;  // in load order
  bool isLoaded(const std::string& name) const;

  // Log lines as written (without the line feed), in order.
  std::vector<std::string> logLines() const;
  // Returns once every line logged so far is on stderr (logToStderr).
  void flushLog();
  void clearLog();
  // Panic texts recorded under the trap; take clears them.
  std::vector<std::string> panics() const;
  std::vector<std::string> takePanics();
  // One line per block still held when its heap was destroyed.
  std::vector<std::string> leaks() const;
  std::vector<std::string> takeLeaks();
  // Live heaps (name, bytes used): a quiet host after unload has none.
  std::vector<std::pair<std::string, uint64_t>> liveHeaps() const;

  // Sets an advanced option ("Net", "NetMaxRarpsPerInterval", "6").
  void setOption(const std::string& group, const std::string& name, const std::string& value);

  // Names of worlds that have not ended yet.
  std::vector<std::string> liveWorlds() const;
  // Waits and sleeps begun by the worlds named `name`: once it has grown
  // after advance(), a periodic world has finished its round and is armed
  // for the next.
  uint64_t worldBlocks(const std::string& name) const;
  // When the wait a world named `name` is in now times out (nowNs() terms);
  // none while it runs or waits with no time-out.  A deadline seen here was
  // armed from the clock as it stood, so a later advance() reaches it.
  std::optional<uint64_t> worldWakesAt(const std::string& name) const;

  // Returns when every event posted before the call has been delivered.
  void drainEvents();

  // State of other platform layers, created on first use as T(Host&) and
  // destroyed before the core state, newest first.
  template <class T>
  T& service() {
    return *static_cast<T*>(serviceSlot(typeid(T), [this] {
      return std::shared_ptr<void>(std::make_shared<T>(*this));
    }));
  }

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  void* serviceSlot(std::type_index type, const std::function<std::shared_ptr<void>()>& make);
  std::unique_ptr<Impl> impl_;
};

// For platform layers outside the core: report a fatal fault (see hxk_Panic)
// and check that the calling thread may sleep (no spin lock held, no RCU
// section); `what` names the operation in the panic text.
void Panic(const std::string& text);
void CheckMaySleep(const char* what);
// Makes the calling thread run as PCPU `pcpu` (modulo the host's count), as
// a per-PCPU world of another platform layer does.
void SetThreadPCPU(unsigned pcpu);

}  // namespace hxk
