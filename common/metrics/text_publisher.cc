/*
 * Turns metric values into lines of text and appends them to a rotating file. The publisher owns
 * one reporter, which formats and writes within the same set_impl call, so nothing is left to do
 * when a report ends. A call with an empty path opens a report and sets the time that later lines
 * reuse.
 */
#include "common/metrics/text_publisher.h"

#include <cstring>
#include <ctime>

#include "common/core/strings.h"

namespace ozn::metrics {

TextPublisher::TextPublisher(const filesystem::FileRotation::Options& options)
    : Publisher("text"), reporter_(std::make_unique<impl>(options)) {}

TextPublisher::~TextPublisher() = default;

TextPublisher::impl::impl(const filesystem::FileRotation::Options& options) : rotation_(options) {}

void TextPublisher::impl::set_impl(const std::string& path, const MetricKey&,
                                   const MetricData& data) {
  if (path.empty()) {
    // Every line of one report carries the time the report began.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    size_t n = 0;
    if (::gmtime_r(&now, &tm) != nullptr) {
      n = std::strftime(timestamp_, sizeof timestamp_, "%Y-%m-%dT%H:%M:%S", &tm);
    }
    // A failed gmtime_r and a strftime that stores nothing both leave n at 0 and end here.
    if (n == 0) {
      std::strncpy(timestamp_, "<INVALID-TIME>", sizeof timestamp_ - 1);
      timestamp_[sizeof timestamp_ - 1] = '\0';
    }
  }
  // Checked after the time step, so a root call without text still restamps the report.
  if (data.str.empty()) return;
  std::string line =
      data.tags.empty()
          ? string_format("[%s] METRICS %s = %s\n", timestamp_, path.c_str(), data.str.c_str())
          : string_format("[%s] METRICS %s[%s] = %s\n", timestamp_, path.c_str(), data.tags.c_str(),
                          data.str.c_str());
  filesystem::error_code ec;
  rotation_.file.Write(cbyte_array_view(reinterpret_cast<const uint8_t*>(line.data()), line.size()),
                       ec);
}

}  // namespace ozn::metrics
