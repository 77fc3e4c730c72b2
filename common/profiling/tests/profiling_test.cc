/*
 * Drives the profiler without waiting for real time: a recording timer factory stores the
 * callbacks that Start schedules, and tests inspect their intervals or call them directly. The
 * fixture supplies a temporary directory and an initialized metric registry. Files are checked by
 * exact name, which ties the tests to the prefix, process id and sequence layout. Where a result
 * depends on tcmalloc being present, the tests ask HaveAllocatorExtension and adjust what they
 * expect.
 */
#include "common/profiling/profiling.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <vector>

#include "common/metrics/owner.h"
#include "common/testing/temp_dir.h"

namespace ozn {
namespace {

namespace fs = boost::filesystem;

// Records what the profiler schedules; tests fire the callbacks themselves.
class RecordingTimers : public TimerFactory {
 public:
  struct Entry {
    std::chrono::nanoseconds interval;
    bool aligned;
    Timer::Callback callback;
  };
  std::vector<Entry> repeated;

 protected:
  // One-shot timers are accepted but not recorded, so the counts below cover repeated ones.
  boost::shared_ptr<Timer> ScheduleImpl(std::chrono::nanoseconds, const Timer::Callback&) override {
    return {};
  }
  boost::shared_ptr<Timer> ScheduleRepeatedImpl(std::chrono::nanoseconds interval,
                                                const Timer::Callback& callback,
                                                const TimerOptions& options) override {
    repeated.push_back({interval, options.aligned, callback});
    // The empty pointer also makes Stop cope with a timer that does not exist.
    return {};
  }
};

class ProfilingTest : public ::testing::Test {
 protected:
  // Some tests set the sampling variable and leave it set, so it is cleared before each one to
  // keep the results independent of their order.
  void SetUp() override {
    metrics::MetricRegistryOptions options;
    options.report_at_shutdown = false;
    registry_.init(noop_, options, make_owner(new metrics::Publishers), {});
    ::unsetenv("TCMALLOC_SAMPLE_PARAMETER");
  }

  // The fixture does not create "p"; its presence or absence shows whether the constructor made
  // the directory.
  std::string Prefix() const { return (dir_ / "p" / "agent").string(); }
  std::string Pid() const { return std::to_string(::getpid()); }

  testing::TempDir tmp_{"ozn-prof"};
  // Initialized from tmp_, so it has to be declared after it.
  const fs::path dir_{tmp_.path().string()};
  // Declared before the registry that is initialized with it, so it is destroyed later.
  NoopTimerFactory noop_;
  metrics::MetricRegistry registry_;
};

TEST_F(ProfilingTest, EmptyPrefixRunsOnlyStatisticsAndRelease) {
  // The intervals are CPU, heap, statistics and release, in that order. The first two are nonzero
  // to show that the empty prefix alone holds the profilers back.
  ProfilerConfig config{"", 60, 300, 10, 20};
  Profiling profiling(config, &registry_);
  RecordingTimers timers;
  profiling.Start(timers);
  ASSERT_EQ(timers.repeated.size(), 2u);
  EXPECT_EQ(timers.repeated[0].interval, std::chrono::seconds(10));
  EXPECT_EQ(timers.repeated[1].interval, std::chrono::seconds(20));
  EXPECT_TRUE(timers.repeated[0].aligned && timers.repeated[1].aligned);
  // The handlers must also get through a process without the allocator extension.
  for (auto& t : timers.repeated) t.callback();
  profiling.Start(timers);  // running activities are not started twice
  EXPECT_EQ(timers.repeated.size(), 2u);
  profiling.Stop();
  EXPECT_FALSE(fs::exists(dir_ / "p"));
}

TEST_F(ProfilingTest, CpuProfilesRollOverEachInterval) {
  ProfilerConfig config{Prefix(), 60, 0, 0, 0};
  Profiling profiling(config, &registry_);
  EXPECT_EQ(profiling.PProfName(), Prefix() + "-cpu-profile." + Pid() + ".00000");
  RecordingTimers timers;
  profiling.Start(timers);
  ASSERT_EQ(timers.repeated.size(), 1u);
  EXPECT_EQ(timers.repeated[0].interval, std::chrono::seconds(60));
  // Burns some processor time so there is work to sample; volatile keeps the loop from being
  // optimized away.
  volatile double spin = 0;
  for (int i = 0; i < 2000000; ++i) spin = spin + i;
  // Plays one timer tick: 00000 is closed and 00001 becomes the profile being recorded.
  timers.repeated[0].callback();
  EXPECT_TRUE(fs::exists(Prefix() + "-cpu-profile." + Pid() + ".00000"));
  EXPECT_EQ(profiling.PProfName(), Prefix() + "-cpu-profile." + Pid() + ".00001");
  profiling.Stop();
  // Stop is what completes the second file.
  EXPECT_TRUE(fs::exists(Prefix() + "-cpu-profile." + Pid() + ".00001"));
}

TEST_F(ProfilingTest, DirectoryThatCannotBeCreatedTurnsBothProfilersOff) {
  // A regular file in the middle of the path makes directory creation fail whatever the user's
  // permissions are.
  std::ofstream(dir_ / "file") << "x";
  ProfilerConfig config{(dir_ / "file" / "sub" / "agent").string(), 60, 60, 5, 0};
  ::setenv("TCMALLOC_SAMPLE_PARAMETER", "524288", 1);
  Profiling profiling(config, &registry_);
  RecordingTimers timers;
  profiling.Start(timers);
  // With sampling switched on above, the failed directory is the one reason left for the heap
  // profiler not to start.
  ASSERT_EQ(timers.repeated.size(), 1u);  // statistics only
  EXPECT_EQ(timers.repeated[0].interval, std::chrono::seconds(5));
  profiling.Stop();
}

TEST_F(ProfilingTest, HeapProfilerNeedsTheSamplingVariable) {
  struct Case {
    const char* value;  // nullptr: unset
    bool starts;
  };
  // Covers an unset variable, zero in two notations, and the same nonzero value in decimal and
  // hexadecimal, 0x80000 being 524288.
  for (Case c : {Case{nullptr, false}, Case{"0", false}, Case{"0x0", false}, Case{"524288", true},
                 Case{"0x80000", true}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv("TCMALLOC_SAMPLE_PARAMETER", c.value, 1);
    } else {
      ::unsetenv("TCMALLOC_SAMPLE_PARAMETER");
    }
    metrics::MetricRegistry registry;
    metrics::MetricRegistryOptions options;
    options.report_at_shutdown = false;
    registry.init(noop_, options, make_owner(new metrics::Publishers), {});
    Profiling profiling(ProfilerConfig{Prefix(), 0, 300, 0, 0}, &registry);
    RecordingTimers timers;
    profiling.Start(timers);
    // The heap timer is the only one this configuration can schedule, so the count tells directly
    // whether it started.
    EXPECT_EQ(timers.repeated.size(), c.starts ? 1u : 0u);
    profiling.Stop();
  }
}

TEST_F(ProfilingTest, HeapDumpsAdvanceEvenWhenTheFileCannotBeOpened) {
  Profiling profiling(ProfilerConfig{Prefix(), 0, 300, 0, 0}, &registry_);
  EXPECT_EQ(profiling.MProfName(), Prefix() + "-mem-profile." + Pid() + ".00000");
  // Works without Start, because the handler looks at the enabled flag and not at whether a timer
  // is running.
  profiling.DumpMemProfileNow();
  EXPECT_TRUE(fs::exists(Prefix() + "-mem-profile." + Pid() + ".00000"));
  // Takes away the directory the constructor made, so the next fopen fails.
  fs::remove_all(dir_ / "p");
  profiling.DumpMemProfileNow();  // cannot open: logged, sequence still moves
  // One dump written and one failed make two steps, from 00000 to 00002.
  EXPECT_EQ(profiling.MProfName(), Prefix() + "-mem-profile." + Pid() + ".00002");
  if (Profiling::HaveAllocatorExtension()) {
    fs::create_directories(dir_ / "p");
    profiling.DumpMemProfileNow();
    // Checked only with the extension, since without it the file is created empty.
    EXPECT_GT(fs::file_size(Prefix() + "-mem-profile." + Pid() + ".00002"), 0u);
  }
}

TEST_F(ProfilingTest, CleanUpRemovesDayOldFilesOfTheTagOnly) {
  fs::create_directories(dir_ / "p");
  std::time_t now = std::time(nullptr);
  // Creates a file and sets its modification time back by the given number of seconds.
  auto make = [&](const std::string& name, std::time_t age) {
    fs::path p = dir_ / "p" / name;
    std::ofstream(p) << "x";
    fs::last_write_time(p, now - age);
    return p;
  };
  // This file and the next lie about five seconds to either side of the one-day limit, which
  // leaves room for the time the test itself takes.
  fs::path young = make("agent-cpu-profile.1.00000", 86399 - 5);
  fs::path old = make("agent-cpu-profile.1.00001", 86400 + 5);
  fs::path other_process = make("other-cpu-profile.9.00000", 90000);
  fs::path other_tag = make("agent-mem-profile.1.00000", 90000);
  fs::path target = make("target", 90000);
  // The link's name carries the tag and its target's does not, so the sweep reaches the target's
  // age only through the link.
  fs::path link = dir_ / "p" / "link-cpu-profile";
  fs::create_symlink(target, link);
  fs::path tagged_dir = dir_ / "p" / "dir-cpu-profile";
  fs::create_directory(tagged_dir);
  // Made old enough to be swept, so that only being a directory saves it.
  fs::last_write_time(tagged_dir, now - 90000);

  // All intervals are zero, which shows that the sweep does not depend on a profiler being
  // enabled.
  Profiling profiling(ProfilerConfig{Prefix(), 0, 0, 0, 0}, &registry_);
  profiling.CleanOldProfiles("-cpu-profile");
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(other_process));
  EXPECT_TRUE(fs::exists(other_tag));
  // The link itself is removed and the file it points to survives.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_directory(tagged_dir));

  // With no profiler enabled the constructor does not create "gone", so the sweep meets a missing
  // directory and must return quietly.
  Profiling missing(ProfilerConfig{(dir_ / "gone" / "agent").string(), 0, 0, 0, 0}, &registry_);
  EXPECT_NO_THROW(missing.CleanOldProfiles("-cpu-profile"));
}

TEST_F(ProfilingTest, MemoryMetricsExistInBytes) {
  Profiling profiling(ProfilerConfig{"", 0, 0, 0, 0}, &registry_);
  // Refers to the profiler's metrics by path, without giving units; the "bytes" expected below
  // come from the profiler's own registration.
  metrics::Metric<metrics::UnitCounterT<unsigned long>> used(registry_, "/ozn/proc/memory/used");
  metrics::Metric<metrics::UnitCounterT<unsigned long>> reserved(registry_,
                                                                 "/ozn/proc/memory/reserved");
  EXPECT_EQ(used->units(), "bytes");
  EXPECT_EQ(reserved->units(), "bytes");
  profiling.LogMemStatsNow();
  unsigned long value = used->current_data().as<metrics::aggregation::value_last>().last;
  if (Profiling::HaveAllocatorExtension()) {
    EXPECT_GT(value, 0u);
  } else {
    // Without the extension the handler returns before any update, so the metric still has its
    // initial zero.
    EXPECT_EQ(value, 0u);
  }
}

}  // namespace
}  // namespace ozn
