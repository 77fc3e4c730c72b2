// Destinations of a registry's values: the reporter and publisher interfaces
// and the log and no-op publishers.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "common/metrics/metric_key.h"
#include "common/metrics/serializer.h"

namespace ozn::metrics {

// Receives one level of the key tree during a report.
class Reporter {
 public:
  virtual ~Reporter() = default;

  Reporter& subkey(const std::string& name) { return subkey_impl(name); }
  void operator()(const std::string& path, const MetricKey& key, const MetricData& data) {
    set_impl(path, key, data);
  }
  void done() { done_impl(); }

 protected:
  // The reporter for the child level `name`; owned by this one (or itself).
  virtual Reporter& subkey_impl(const std::string& name) = 0;
  virtual void set_impl(const std::string& path, const MetricKey& key, const MetricData& data) = 0;
  virtual void done_impl() = 0;
};

class Publisher {
 public:
  explicit Publisher(std::string name) : name_(std::move(name)) {}
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  virtual ~Publisher() = default;

  // The publisher's own reporter; the same object at every report.
  Reporter& Report() { return ReportImpl(); }
  const std::string& name() const { return name_; }

 protected:
  virtual Reporter& ReportImpl() = 0;

 private:
  std::string name_;
};

struct LogPublisherOptions {
  int32_t level = 4;  // 0 NONE, 1 FATAL .. 6 TRACE
  bool multiline = false;

  LogPublisherOptions() = default;
  explicit LogPublisherOptions(const boost::property_tree::ptree& tree);
};

namespace impl {

class SingleLineReporter : public Reporter {
 public:
  explicit SingleLineReporter(std::string* buffer) : buffer_(buffer) {}

 protected:
  Reporter& subkey_impl(const std::string&) override { return *this; }
  void set_impl(const std::string& path, const MetricKey& key, const MetricData& data) override;
  void done_impl() override {}

 private:
  std::string* buffer_;
};

class MultiLineReporter : public Reporter {
 public:
  explicit MultiLineReporter(int32_t level) : level_(level) {}

 protected:
  Reporter& subkey_impl(const std::string&) override { return *this; }
  void set_impl(const std::string& path, const MetricKey& key, const MetricData& data) override;
  void done_impl() override {}

 private:
  int32_t level_;
};

// Top level of a log report: one record per report, or one per value.
class LogReporter : public Reporter {
 public:
  explicit LogReporter(const LogPublisherOptions* options);

 protected:
  Reporter& subkey_impl(const std::string&) override { return *inner_; }
  void set_impl(const std::string& path, const MetricKey& key, const MetricData& data) override;
  void done_impl() override;

 private:
  const LogPublisherOptions* options_;
  std::string buffer_;
  std::unique_ptr<Reporter> inner_;
};

class NoopReporter : public Reporter {
 protected:
  Reporter& subkey_impl(const std::string&) override { return *this; }
  void set_impl(const std::string&, const MetricKey&, const MetricData&) override {}
  void done_impl() override {}
};

}  // namespace impl

class LogPublisher : public Publisher {
 public:
  explicit LogPublisher(const LogPublisherOptions& options);
  const LogPublisherOptions& options() const { return options_; }

 protected:
  Reporter& ReportImpl() override { return *reporter_; }

 private:
  LogPublisherOptions options_;
  std::unique_ptr<impl::LogReporter> reporter_;
};

class NoopPublisher : public Publisher {
 public:
  NoopPublisher();

 protected:
  Reporter& ReportImpl() override { return *reporter_; }

 private:
  std::unique_ptr<impl::NoopReporter> reporter_;
};

}  // namespace ozn::metrics
