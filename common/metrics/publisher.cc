/*
 * Turns a metrics report into log records, or discards it. LogReporter expects its own key first,
 * then the values through the inner reporter that subkey returns, then done. By default the inner
 * reporter appends lines to a buffer that done writes as one record; in multiline mode each value
 * is logged at once and the buffer stays empty.
 */
#include "common/metrics/publisher.h"

#include <boost/property_tree/ptree.hpp>

#include "common/core/strings.h"
#include "common/logging/logger.h"
#include "common/metrics/library_log_level.h"

namespace ozn::metrics {

namespace {

// Level 0 stands for NONE and never reaches the logger.
bool ValueLogEnabled(int32_t level) {
  return level >= OZN_FATAL && level <= OZN_TRACE && LogEnabled(level, library_log_level);
}

}  // namespace

LogPublisherOptions::LogPublisherOptions(const boost::property_tree::ptree& tree) {
  int32_t read = tree.get_optional<int32_t>("level").value_or(4);
  // The unsigned cast turns a negative level into a very large number, so one comparison rejects
  // both -1 and 7.
  if (static_cast<uint32_t>(read) <= 6) {
    level = read;
  } else {
    level = 4;
    OZN_METRICS_LOG(OZN_WARNING)
        .put("Metrics: invalid level %i for log publisher - using default %i", read, 4);
  }
  if (level == 0) {
    OZN_METRICS_LOG(OZN_WARNING).put("Metrics: log publisher level is set to NONE");
  }
  multiline = tree.get_optional<bool>("multiline").value_or(false);
}

namespace impl {

void SingleLineReporter::set_impl(const std::string& path, const MetricKey&,
                                  const MetricData& data) {
  if (data.str.empty()) return;
  // The report's lines are its own: what a line quotes cannot break it.
  std::string line = path;
  if (!data.tags.empty()) {
    line += '[';
    line += data.tags;
    line += ']';
  }
  line += " = ";
  line += data.str;
  *buffer_ += '\n';
  *buffer_ += logging::PrintableText(line);
}

void MultiLineReporter::set_impl(const std::string& path, const MetricKey&,
                                 const MetricData& data) {
  if (data.str.empty()) return;
  // Checked before formatting, so a disabled level costs no string building.
  if (!ValueLogEnabled(level_)) return;
  std::string text = data.tags.empty() ? string_format("%s = %s", path.c_str(), data.str.c_str())
                                       : string_format("%s[%s] = %s", path.c_str(),
                                                       data.tags.c_str(), data.str.c_str());
  Logger(static_cast<LibraryLogLevel>(level_))
      .s2comp(kLogComponent)
      .put("METRICS %s", text.c_str());
}

LogReporter::LogReporter(const LogPublisherOptions* options) : options_(options) {
  if (options_->multiline) {
    inner_ = std::make_unique<MultiLineReporter>(options_->level);
  } else {
    // The inner reporter writes straight into buffer_, so this object must stay at one address for
    // its whole life.
    inner_ = std::make_unique<SingleLineReporter>(&buffer_);
  }
}

void LogReporter::set_impl(const std::string&, const MetricKey& key, const MetricData&) {
  if (options_->multiline) return;
  // Assigning rather than appending drops the remains of a report that did not reach done.
  buffer_ = string_format("METRICS report for '%s' {", logging::PrintableText(key.name()).c_str());
}

void LogReporter::done_impl() {
  if (buffer_.empty()) return;
  buffer_ += "\n}";
  if (ValueLogEnabled(options_->level)) {
    Logger(static_cast<LibraryLogLevel>(options_->level))
        .s2comp(kLogComponent)
        .lines()
        .put("%s", buffer_.c_str());
  }
  buffer_.clear();
}

}  // namespace impl

// The reporter keeps a pointer to the options_ member, not to the argument. options_ must stay
// declared before reporter_, so that it is built first and destroyed last.
LogPublisher::LogPublisher(const LogPublisherOptions& options)
    : Publisher("log"),
      options_(options),
      reporter_(std::make_unique<impl::LogReporter>(&options_)) {}

NoopPublisher::NoopPublisher()
    : Publisher("noop"), reporter_(std::make_unique<impl::NoopReporter>()) {}

}  // namespace ozn::metrics
