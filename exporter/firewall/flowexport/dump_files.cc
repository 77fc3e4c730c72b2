/*
 * Splits a dump into records and parses them as protobuf messages. Each record follows its own
 * length in decimal digits, with no separator, as in the text 150 and then 150 bytes.
 * ReadLengthPrefixed hands each slice to a callback, and ReadMessages, which the two public
 * readers share, parses it there; the first bad length or unparsable record ends the read with an
 * error text and no messages.
 */
#include "flowexport/dump_files.h"

namespace {

// A record never comes near this; longer digit runs are not a length.
constexpr size_t kMaxLengthDigits = 10;

template <typename Msg>
std::optional<std::vector<Msg>> ReadMessages(std::string_view data, std::string& error, const char* what) {
  std::vector<Msg> out;
  const bool ok = ReadLengthPrefixed(
      data,
      [&](std::string_view bytes) {
        Msg msg;
        if (!msg.ParseFromArray(bytes.data(), int(bytes.size()))) {
          error = std::string("record ") + std::to_string(out.size() + 1) + " is not a " + what;
          return false;
        }
        out.push_back(std::move(msg));
        return true;
      },
      error);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

// Empty data is a success with no callback. Records before a bad one have already been handed
// over, and when the callback refuses one, the error text is the callback's to set.
bool ReadLengthPrefixed(std::string_view data, const std::function<bool(std::string_view)>& record,
                        std::string& error) {
  size_t at = 0;
  while (at < data.size()) {
    size_t digits = 0;
    uint64_t length = 0;
    while (at + digits < data.size() && data[at + digits] >= '0' && data[at + digits] <= '9' &&
           digits < kMaxLengthDigits) {
      length = length * 10 + uint64_t(data[at + digits] - '0');
      ++digits;
    }
    if (digits == 0 || length == 0) {
      error = "no record length at byte " + std::to_string(at);
      return false;
    }
    at += digits;
    if (length > data.size() - at) {
      error = "record at byte " + std::to_string(at) + " needs " + std::to_string(length) + " bytes, " +
              std::to_string(data.size() - at) + " left";
      return false;
    }
    if (!record(data.substr(at, size_t(length)))) return false;
    at += size_t(length);
  }
  return true;
}

std::optional<std::vector<talvor::ozn::pace::KifStatsMsg>> ReadKifDump(std::string_view data, std::string& error) {
  return ReadMessages<talvor::ozn::pace::KifStatsMsg>(data, error, "KifStatsMsg");
}

std::optional<std::vector<talvor::ozn::pace::FlowRecordMsg>> ReadFlowDump(std::string_view data, std::string& error) {
  return ReadMessages<talvor::ozn::pace::FlowRecordMsg>(data, error, "FlowRecordMsg");
}
