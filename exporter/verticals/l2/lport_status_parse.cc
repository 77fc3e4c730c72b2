// The configuration agent's logical port listing: a header line, then one
// line per port: its id, its status ("up" or anything else), then the 15
// tokens of the distributed switch id it lives on.
#include <algorithm>
#include <string_view>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/l2/l2_exporter.h"

namespace ozn::exporter {

namespace {

constexpr int kSwitchIdTokens = 15;
constexpr std::string_view kSpace = " \t\n\v\f\r";

// Whitespace-separated words of a line, without a stream: a listing holds
// a line for each port of the host and is read on every pull.
class Words {
 public:
  explicit Words(std::string_view line) : rest_(line) {}
  bool Next(std::string_view* word) {
    const size_t start = rest_.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return false;
    rest_.remove_prefix(start);
    const size_t end = std::min(rest_.find_first_of(kSpace), rest_.size());
    *word = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return true;
  }

 private:
  std::string_view rest_;
};

std::string JoinSwitchIdTokens(Words& tokens, int* taken) {
  std::string joined;
  std::string_view token;
  for (*taken = 0; *taken < kSwitchIdTokens && tokens.Next(&token); ++*taken) {
    if (!joined.empty()) joined += ' ';
    joined += token;
  }
  return joined;
}

void ParseLine(std::string_view line, bool withSwitchId, LportStatusMap& map) {
  Words tokens(line);
  std::string_view portWord, status;
  if (!tokens.Next(&portWord)) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12102")
        .put("[L2Exporter][%s] Unable to extract logical port uuid", "GetLogicalPortMap");
    return;
  }
  const std::string port(portWord);
  if (!tokens.Next(&status)) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12102")
        .put("[L2Exporter][%s] Unable to extract status for %s", "GetLogicalPortMap", port.c_str());
    return;
  }
  LogicalPortInfo& info = map[port];
  info.up = status == "up";
  if (!withSwitchId) return;
  int taken = 0;
  const std::string switchId = JoinSwitchIdTokens(tokens, &taken);
  if (taken == 0) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12102")
        .put("[L2Exporter][%s] Unable to get marrow id for %s", "GetLogicalPortMap", port.c_str());
  } else if (taken < kSwitchIdTokens) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12102")
        .put("[L2Exporter][%s] Unable to extract marrowID for lport %s, got '%s'", "GetLogicalPortMap", port.c_str(),
             switchId.c_str());
  } else {
    AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] marrowID for port %s: %s", "GetLogicalPortMap", port.c_str(),
                           switchId.c_str());
    info.switchId = switchId;
  }
}

}  // namespace

void ParseLogicalPortStatus(const std::string& reply, bool withSwitchId, LportStatusMap& map) {
  std::string_view rest(reply);
  bool header = true;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (header) {
      header = false;
      continue;
    }
    AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] realizerd output: %.*s", "GetLogicalPortMap", int(line.size()),
                           line.data());
    ParseLine(line, withSwitchId, map);
  }
}

}  // namespace ozn::exporter
