/*
 * Builds metrics report messages for exporter tests and turns what the exporters wrote back into
 * values a test can compare. Going in, key trees and values nest by copy and end up as the root of
 * a report, with its tags beside it. Coming out, rotated files are read, put in order and joined
 * into one string, which the frame reader then cuts into headers and payloads and parses. Nothing
 * is shared between calls.
 */
#include "report_fixtures.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/wait.h"

namespace export_test {

MetricKeyMsg Key(const std::string& name, std::initializer_list<MetricKeyMsg> subkeys) {
  MetricKeyMsg key;
  key.set_name(name);
  for (const auto& subkey : subkeys) *key.add_subkey() = subkey;
  return key;
}

MetricKeyMsg Key(const std::string& name, const MetricValueMsg& value, std::initializer_list<MetricKeyMsg> subkeys) {
  MetricKeyMsg key = Key(name, subkeys);
  *key.mutable_value() = value;
  return key;
}

MetricValueMsg Value(uint64_t timestamp, const std::string& text) {
  MetricValueMsg value;
  value.set_timestamp(timestamp);
  value.set_value(text);
  return value;
}

void AddTags(const Tags& tags, google::protobuf::RepeatedPtrField<ozn::metrics::MetricTagMsg>* out) {
  for (const auto& [k, v] : tags) {
    auto* tag = out->Add();
    // The text "-" leaves that field unset, so {"k", "-"} gives a tag with a key and no value.
    if (k != "-") tag->set_key(k);
    if (v != "-") tag->set_value(v);
  }
}

MetricsReportMsg Report(const Tags& tags, const MetricKeyMsg& root) {
  MetricsReportMsg report;
  AddTags(tags, report.mutable_tag());
  *report.mutable_root() = root;
  return report;
}

std::string Text(const ozn::metrics::BufferPtr& buffer) {
  if (!buffer) return "<null>";
  return std::string(reinterpret_cast<const char*>(buffer->data()), buffer->size());
}

std::vector<MetricsReportMsg> ReadFrames(const std::string& bytes, bool growing) {
  std::vector<MetricsReportMsg> reports;
  size_t at = 0;
  // Assembles four bytes from the highest down: 05 01 00 00 gives 0x105, or 261. The cast keeps
  // bytes above 0x7f from being sign-extended.
  auto le32 = [&bytes](size_t i) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(bytes[i + b]);
    return v;
  };
  while (at < bytes.size()) {
    if (bytes.size() - at < 16) {
      if (!growing) ADD_FAILURE() << "truncated header at " << at;
      break;
    }
    EXPECT_EQ(bytes[at], 1) << "version at " << at;
    EXPECT_EQ(bytes.substr(at + 1, 3), std::string(3, '\0'));
    EXPECT_EQ(bytes.substr(at + 4, 4), "XRTM");
    const uint32_t length = le32(at + 8);
    EXPECT_EQ(le32(at + 12), 0u) << "checksum at " << at;
    // The header check above keeps this subtraction from wrapping, and at moves on only once the
    // payload is known to fit.
    if (bytes.size() - at - 16 < length) {
      if (!growing) ADD_FAILURE() << "truncated payload at " << at;
      break;
    }
    MetricsReportMsg report;
    EXPECT_TRUE(report.ParseFromString(bytes.substr(at + 16, length)));
    reports.push_back(report);
    at += 16 + length;
  }
  return reports;
}

std::vector<std::string> OutputFiles(const std::string& dir, const std::string& ext) {
  // Numeric keys put second 100 after second 99, which sorting the names as text would not. The
  // extension leads the key, so with an empty ext it outranks age.
  std::map<std::tuple<std::string, uint64_t, unsigned>, std::string> ordered;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!ext.empty() && entry.path().extension() != ext) continue;
    const std::string name = entry.path().stem().string();
    const size_t underscore = name.rfind('_');
    const size_t plus = name.find('+', underscore == std::string::npos ? 0 : underscore);
    uint64_t seconds = 0;
    unsigned sequence = 0;
    // "m_50+2.log" gives 50 and 2. "m_50.log" has no plus, so the substring runs to the end and
    // the sequence stays 0, ahead of 2.
    if (underscore != std::string::npos) seconds = std::stoull(name.substr(underscore + 1, plus - underscore - 1));
    if (plus != std::string::npos) sequence = static_cast<unsigned>(std::stoul(name.substr(plus + 1)));
    ordered[{entry.path().extension().string(), seconds, sequence}] = ozn::testing::ReadFile(entry.path());
  }
  std::vector<std::string> contents;
  for (const auto& [key, content] : ordered) contents.push_back(content);
  return contents;
}

std::string Output(const std::string& dir, const std::string& ext) {
  std::string all;
  for (const std::string& content : OutputFiles(dir, ext)) all += content;
  return all;
}

bool WaitFor(const std::function<bool()>& done, int seconds) {
  return ozn::testing::Eventually(done, std::chrono::seconds(seconds), std::chrono::milliseconds(20));
}

}  // namespace export_test
