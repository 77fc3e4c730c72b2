/*
 * Runs up to four repeating jobs on the caller's timer factory: rolling the CPU profile over to a
 * new file, writing heap samples, logging allocator statistics and releasing free memory. The
 * constructor decides whether the two profilers may run, Start schedules the jobs and Stop cancels
 * them. Timer callbacks hold a weak pointer to the shared impl and do nothing once it is gone. The
 * outer class forwards to that impl, and its "Now" methods enter the same handlers as the timers.
 * Sequence numbers keep successive profile files apart, and both dump handlers also sweep out
 * files a day old.
 */
#include "common/profiling/profiling.h"

#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/core/filesystem.h"
#include "common/logging/logger.h"

namespace ozn {
namespace profiling {
int32_t library_log_level = OZN_INFO;
}

#define OZN_PROF_LOG(level) OZN_LIB_LOG(::ozn::profiling::library_log_level, level).s2comp("ozn-profiling")

namespace {

// The allocator extension lives in tcmalloc, which a program links or not
// (it cannot be mixed with the sanitizers); look it up instead of binding
// every user of this library to tcmalloc.
MallocExtension* AllocatorExtension() {
  using InstanceFn = MallocExtension* (*)();
  // Looked up once, on the first call, and the result is kept even when it is null. The string is
  // the mangled name of MallocExtension::instance(), so it has to match that signature exactly.
  static InstanceFn instance =
      reinterpret_cast<InstanceFn>(::dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return instance != nullptr ? instance() : nullptr;
}

// The extension's type information is in tcmalloc too, so the sanitizer's
// dynamic-type checks are kept off the calls into it.
#define OZN_NO_VPTR_CHECK __attribute__((no_sanitize("vptr")))

OZN_NO_VPTR_CHECK void HeapSample(MallocExtension* ext, std::string* out) { ext->GetHeapSample(out); }
OZN_NO_VPTR_CHECK void Stats(MallocExtension* ext, char* buf, int len) { ext->GetStats(buf, len); }
OZN_NO_VPTR_CHECK bool NumericProperty(MallocExtension* ext, const char* name, size_t* value) {
  return ext->GetNumericProperty(name, value);
}
OZN_NO_VPTR_CHECK void Release(MallocExtension* ext) { ext->ReleaseFreeMemory(); }

char stats_buffer[2048];

// With prefix "/var/p/agent", kind "-cpu-profile", process 42 and sequence 7 this gives
// "/var/p/agent-cpu-profile.42.00007". The process id keeps processes that share a prefix from
// writing to the same file. Padding to five digits makes names sort in order up to 99999; larger
// numbers just get longer.
std::string ProfileName(const std::string& prefix, const char* kind, uint32_t sequence) {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%d.%05u", static_cast<int>(::getpid()), sequence);
  return prefix + kind + suffix;
}

}  // namespace

// Has to be owned by a boost::shared_ptr before Start runs, because Start calls shared_from_this.
// For the same reason the constructor cannot schedule the timers itself.
class Profiling::impl : public boost::enable_shared_from_this<Profiling::impl> {
 public:
  // The registry is dereferenced here, so it must not be null. Both memory metrics are created
  // whatever the configuration says, even if no job ever runs.
  impl(const ProfilerConfig& config, metrics::MetricRegistry* registry)
      : profile_prefix(config.profile_prefix),
        cpu_profile_interval(config.cpu_profile_interval),
        mem_profile_interval(config.mem_profile_interval),
        mem_stats_interval(config.mem_stats_interval),
        mem_release_interval(config.mem_release_interval),
        memory_used(*registry, "/ozn/proc/memory/used", std::string("bytes")),
        memory_reserved(*registry, "/ozn/proc/memory/reserved", std::string("bytes")) {
    // The early returns up to the next flag assignment leave both profilers off. Statistics and
    // release do not depend on the prefix and are decided in Start by their intervals alone.
    if (profile_prefix.empty()) return;
    cpu_enabled = cpu_profile_interval != 0;
    mem_enabled = mem_profile_interval != 0;
    if (!cpu_enabled && !mem_enabled) return;
    boost::filesystem::path dir = boost::filesystem::path(profile_prefix).parent_path();
    // A bare prefix such as "agent" has no directory to create; the profilers stay enabled and
    // write to the working directory.
    if (dir.empty()) return;
    filesystem::error_code ec;
    filesystem::FileSystemImpl().CreateDirectories(dir, ec);
    if (ec) {
      OZN_PROF_LOG(OZN_WARNING).put("Failed to create directories(%s) for CPU/Memory profiling: %s",
                                    dir.string().c_str(), ec.message().c_str());
      // Without the directory no profile could be opened, so both profilers are turned off for the
      // life of this object instead of failing at each interval.
      cpu_enabled = false;
      mem_enabled = false;
    }
  }

  // Each job has its own running flag, so a second Start adds no second timer, while a Start after
  // Stop schedules the job again.
  void Start(TimerFactory& timers) {
    TimerOptions aligned;
    aligned.aligned = true;
    // A shared pointer in the callbacks would keep this object alive for as long as its own timers
    // hold them.
    boost::weak_ptr<impl> weak = shared_from_this();
    if (cpu_enabled && !cpu_running) {
      OZN_PROF_LOG(OZN_INFO).put("Starting CPU profiler");
      OZN_PROF_LOG(OZN_DEBUG).put("Starting CPU Profile: %s", PProfName().c_str());
      // Profiling runs from here without a pause until the first timer tick, which closes this
      // file and opens the next.
      ProfilerStart(PProfName().c_str());
      cpu_running = true;
      cpu_timer = timers.ScheduleRepeated(Seconds(cpu_profile_interval),
                                          [weak] { DumpCPUProfile(weak); }, aligned);
    }
    if (mem_enabled && !mem_running) {
      const char* sample = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
      // Base 0 accepts decimal and hexadecimal, so "524288" and "0x80000" mean the same. "0",
      // "0x0" and text that is not a number all yield 0 and count as unset, since there would be
      // no samples to write. The enabled flag is left alone, so DumpMemProfileNow still produces a
      // file.
      if (sample == nullptr || std::strtoul(sample, nullptr, 0) == 0) {
        OZN_PROF_LOG(OZN_INFO).put(
            "TCMALLOC_SAMPLE_PARAMETER environment variable not found. Not starting Memory "
            "profiler");
      } else {
        OZN_PROF_LOG(OZN_INFO).put("Starting Memory profiler");
        OZN_PROF_LOG(OZN_DEBUG).put("Starting Memory Profile: %s", MProfName().c_str());
        mem_running = true;
        mem_timer = timers.ScheduleRepeated(Seconds(mem_profile_interval),
                                            [weak] { DumpMemProfile(weak); }, aligned);
      }
    }
    if (mem_stats_interval != 0 && !stats_running) {
      OZN_PROF_LOG(OZN_INFO).put("Starting Memory Stats Logger");
      stats_running = true;
      stats_timer = timers.ScheduleRepeated(Seconds(mem_stats_interval),
                                            [weak] { LogMemStats(weak); }, aligned);
    }
    if (mem_release_interval != 0 && !release_running) {
      OZN_PROF_LOG(OZN_INFO).put("Starting Memory Force Release every %u seconds",
                                 mem_release_interval);
      release_running = true;
      release_timer = timers.ScheduleRepeated(Seconds(mem_release_interval),
                                              [weak] { ReleaseFreeMemory(weak); }, aligned);
    }
  }

  // Clears the running flags, which makes a repeated Stop do nothing. The sequence numbers are not
  // reset.
  void Stop() {
    if (cpu_enabled && cpu_running) {
      OZN_PROF_LOG(OZN_INFO).put("Stopping CPU profiler");
      ProfilerStop();
      cpu_running = false;
      Cancel(cpu_timer);
    }
    if (mem_enabled && mem_running) {
      OZN_PROF_LOG(OZN_INFO).put("Stopping Memory profiler");
      mem_running = false;
      Cancel(mem_timer);
    }
    if (stats_running) {
      OZN_PROF_LOG(OZN_INFO).put("Stopping Memory Stats Logger");
      stats_running = false;
      Cancel(stats_timer);
    }
    if (release_running) {
      OZN_PROF_LOG(OZN_INFO).put("Stopping Memory Release");
      release_running = false;
      Cancel(release_timer);
    }
  }

  // The two names differ in meaning: the CPU name is that of the profile now being recorded, while
  // the heap name is that of the next dump.
  std::string PProfName() const { return ProfileName(profile_prefix, "-cpu-profile", cpu_sequence); }
  std::string MProfName() const { return ProfileName(profile_prefix, "-mem-profile", mem_sequence); }

  // Never lets an error out: it runs on timer threads, and another process
  // may sweep the same directory at the same moment.
  void CleanOldProfiles(const std::string& tag) {
    // The prefix "/var/p/agent" gives "/var/p", and "agent" gives the working directory.
    size_t slash = profile_prefix.find_last_of("/\\");
    std::string dir = slash == std::string::npos ? "." : profile_prefix.substr(0, slash);
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    try {
      boost::system::error_code ec;
      boost::filesystem::directory_iterator it(dir, ec), end;
      if (ec) {
        OZN_PROF_LOG(OZN_WARNING).put("Failed to cleanup directory(%s) for CPU/Memory profiling: %s",
                                      dir.c_str(), ec.message().c_str());
        return;
      }
      filesystem::FileSystemImpl fs;
      for (; it != end; it.increment(ec)) {
        // Holds the result of the increment just made; a failed step ends the sweep before the
        // entry is read.
        if (ec) break;
        const boost::filesystem::path& p = it->path();
        // A substring match, so files left by other processes and under other prefixes in this
        // directory are swept as well.
        if (p.string().find(tag) == std::string::npos) continue;
        // Fresh for each entry, so a file that cannot be examined is skipped and the rest are
        // still handled.
        boost::system::error_code entry_ec;
        // Follows symbolic links, so a link to a regular file passes and a directory does not.
        if (!boost::filesystem::is_regular_file(p, entry_ec) || entry_ec) continue;
        int64_t modified = fs.LastWriteTime(p, entry_ec);
        if (entry_ec) continue;
        // In whole seconds this means 86400 or more: a file aged 86394 stays and one aged 86405
        // goes. A time in the future gives a negative age, which signed arithmetic keeps below the
        // limit.
        if (now - modified > 86399) fs.Remove(p, entry_ec);
      }
    } catch (...) {
      // An entry vanished under us; what was swept stays swept.
    }
  }

  // The order matters: stopping completes the current file, the increment picks a new name, and
  // only then does recording resume. If 00000 was being recorded, it is closed and 00001 begins.
  // Nothing is sampled while the sweep runs.
  void DumpCPUProfileHandler() {
    if (!cpu_enabled) return;
    OZN_PROF_LOG(OZN_DEBUG).put("Dumping CPU profile: %s", PProfName().c_str());
    ProfilerStop();
    ++cpu_sequence;
    CleanOldProfiles("-cpu-profile");
    OZN_PROF_LOG(OZN_DEBUG).put("Starting CPU profile: %s", PProfName().c_str());
    ProfilerStart(PProfName().c_str());
  }

  void DumpMemProfileHandler() {
    if (!mem_enabled) return;
    // Taken before the sequence moves, so the log lines and the file agree on the name.
    std::string name = MProfName();
    OZN_PROF_LOG(OZN_DEBUG).put("Dumping Memory profile: %s", name.c_str());
    FILE* out = std::fopen(name.c_str(), "w");
    if (out != nullptr) {
      std::string sample;
      // Without the allocator extension the sample stays empty and a file of zero bytes is
      // written.
      if (MallocExtension* ext = AllocatorExtension()) HeapSample(ext, &sample);
      std::fwrite(sample.data(), 1, sample.size(), out);
      std::fclose(out);
    } else {
      OZN_PROF_LOG(OZN_INFO).put("Cannot open memory profile(%s): %s", name.c_str(),
                                 std::strerror(errno));
    }
    // Outside the branch above, so a dump that could not be opened uses up its number too: after
    // 00000 is written and 00001 fails, the next is 00002.
    ++mem_sequence;
    CleanOldProfiles("-mem-profile");
  }

  void LogMemStatsHandler() {
    MallocExtension* ext = AllocatorExtension();
    // Nothing is logged and both metrics keep their previous values.
    if (ext == nullptr) return;
    // GetStats ends its text with a NUL inside the given length, so a longer report is cut short.
    Stats(ext, stats_buffer, sizeof stats_buffer);
    OZN_PROF_LOG(OZN_INFO).put("%s", stats_buffer);
    size_t value = 0;
    if (NumericProperty(ext, "generic.current_allocated_bytes", &value)) {
      memory_used->update(value);
    }
    // The variable may still hold the previous property's value, but it is published only when
    // this query succeeds.
    if (NumericProperty(ext, "generic.heap_size", &value)) memory_reserved->update(value);
  }

  void ReleaseFreeMemoryHandler() {
    if (MallocExtension* ext = AllocatorExtension()) Release(ext);
  }

  // Locking the weak pointer keeps the impl alive until the handler returns, even if the owning
  // Profiling object is destroyed meanwhile.
  static void DumpCPUProfile(const boost::weak_ptr<impl>& weak) {
    if (auto self = weak.lock()) self->DumpCPUProfileHandler();
  }
  static void DumpMemProfile(const boost::weak_ptr<impl>& weak) {
    if (auto self = weak.lock()) self->DumpMemProfileHandler();
  }
  static void LogMemStats(const boost::weak_ptr<impl>& weak) {
    if (auto self = weak.lock()) self->LogMemStatsHandler();
  }
  static void ReleaseFreeMemory(const boost::weak_ptr<impl>& weak) {
    if (auto self = weak.lock()) self->ReleaseFreeMemoryHandler();
  }

  std::string profile_prefix;
  // The enabled flags are settled in the constructor; the running flags follow Start and Stop.
  bool cpu_enabled = false, cpu_running = false;
  uint32_t cpu_profile_interval;
  uint32_t cpu_sequence = 0;
  boost::shared_ptr<Timer> cpu_timer;
  bool mem_enabled = false, mem_running = false;
  uint32_t mem_profile_interval;
  uint32_t mem_sequence = 0;
  boost::shared_ptr<Timer> mem_timer;
  uint32_t mem_stats_interval;
  boost::shared_ptr<Timer> stats_timer;
  bool stats_running = false;
  uint32_t mem_release_interval;
  boost::shared_ptr<Timer> release_timer;
  bool release_running = false;
  metrics::Metric<metrics::UnitCounterT<unsigned long>> memory_used;
  metrics::Metric<metrics::UnitCounterT<unsigned long>> memory_reserved;

 private:
  // The largest interval, 4294967295 seconds, is about 4.3e18 nanoseconds and still fits in a
  // signed 64-bit count.
  static std::chrono::nanoseconds Seconds(uint32_t s) { return std::chrono::seconds(s); }
  static void Cancel(const boost::shared_ptr<Timer>& timer) {
    // A factory may return an empty pointer, as the one in the tests does.
    if (timer) timer->Cancel();
  }
};

Profiling::Profiling(const ProfilerConfig& config, metrics::MetricRegistry* registry)
    : impl_(boost::make_shared<impl>(config, registry)) {}

Profiling::~Profiling() = default;

void Profiling::Start(TimerFactory& timer_factory) { impl_->Start(timer_factory); }
void Profiling::Stop() { impl_->Stop(); }
std::string Profiling::PProfName() const { return impl_->PProfName(); }
std::string Profiling::MProfName() const { return impl_->MProfName(); }
void Profiling::CleanOldProfiles(const std::string& tag) { impl_->CleanOldProfiles(tag); }
void Profiling::DumpCPUProfileNow() { impl_->DumpCPUProfileHandler(); }
void Profiling::DumpMemProfileNow() { impl_->DumpMemProfileHandler(); }
void Profiling::LogMemStatsNow() { impl_->LogMemStatsHandler(); }
bool Profiling::HaveAllocatorExtension() { return AllocatorExtension() != nullptr; }

}  // namespace ozn
