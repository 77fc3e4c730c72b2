// A publisher that records what the registry hands to its reporters.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "common/metrics/publisher.h"

namespace ozn::testing {

using namespace ::ozn::metrics;

struct Record {
  int depth;
  std::string path;
  std::string name;
  std::string tags;
  std::string str;
};

class RecordingPublisher : public Publisher {
 public:
  // Owned by the test, and has to outlive the publisher, whose destructor still writes to it. Only
  // reports is atomic, so a test can poll it while a timer thread reports; the vectors are for
  // reading once no report is running.
  struct Log {
    std::vector<Record> records;
    std::vector<int> done_depths;
    std::atomic<int> reports{0};
    bool destroyed = false;
  };

  explicit RecordingPublisher(Log* log, std::string name = "recording")
      : Publisher(std::move(name)), log_(log), top_(log, 0) {}
  ~RecordingPublisher() override { log_->destroyed = true; }

 protected:
  // Hands out the same top level for each report, so records pile up across reports until a test
  // clears them.
  Reporter& ReportImpl() override {
    ++log_->reports;
    return top_;
  }

 private:
  // One reporter per depth, so the test sees which level received a key.
  class Level : public Reporter {
   public:
    Level(Log* log, int depth) : log_(log), depth_(depth) {}

   protected:
    Reporter& subkey_impl(const std::string&) override {
      // Made on first use and then kept for every key one level down, in later reports too.
      if (!child_) child_ = std::make_unique<Level>(log_, depth_ + 1);
      return *child_;
    }
    void set_impl(const std::string& path, const MetricKey& key, const MetricData& data) override {
      log_->records.push_back({depth_, path, key.name(), data.tags, data.str});
    }
    void done_impl() override { log_->done_depths.push_back(depth_); }

   private:
    Log* log_;
    int depth_;
    std::unique_ptr<Level> child_;
  };

  Log* log_;
  Level top_;
};

}  // namespace ozn::testing
