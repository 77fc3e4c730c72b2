// Publisher that appends one time-stamped line per value to rotating files.
#pragma once

#include <memory>
#include <string>

#include "common/core/rotating_file.h"
#include "common/metrics/publisher.h"

namespace ozn::metrics {

class TextPublisher : public Publisher {
 public:
  explicit TextPublisher(const filesystem::FileRotation::Options& options);
  ~TextPublisher() override;

  class impl : public Reporter {
   public:
    explicit impl(const filesystem::FileRotation::Options& options);

    filesystem::FileRotation& rotation() { return rotation_; }

   protected:
    // Nested keys get this same object, so the timestamp set at the root is shared by the whole
    // report.
    Reporter& subkey_impl(const std::string&) override { return *this; }
    void set_impl(const std::string& path, const MetricKey& key, const MetricData& data) override;
    void done_impl() override {}

   private:
    filesystem::FileRotation rotation_;
    // Kept between set_impl calls and empty until the first one with an empty path. The format
    // fills 19 characters, 14 digits and 5 separators, plus the NUL.
    char timestamp_[64] = {};
  };

 protected:
  Reporter& ReportImpl() override { return *reporter_; }

 private:
  std::unique_ptr<impl> reporter_;
};

}  // namespace ozn::metrics
