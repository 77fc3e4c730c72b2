// The configuration agent's logical port listing: a header line, then one
// line per port: its id, its status ("up" or anything else), then the 15
// tokens of the distributed switch id it lives on.
#include <sstream>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/l2/l2_exporter.h"

namespace ozn::exporter {

namespace {

constexpr int kSwitchIdTokens = 15;

std::string JoinSwitchIdTokens(std::istringstream& tokens, int* taken) {
  std::string joined, token;
  for (*taken = 0; *taken < kSwitchIdTokens && tokens >> token; ++*taken) {
    if (!joined.empty()) joined += ' ';
    joined += token;
  }
  return joined;
}

void ParseLine(const std::string& line, bool withSwitchId, LportStatusMap& map) {
  std::istringstream tokens(line);
  std::string port, status;
  if (!(tokens >> port)) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12102")
        .put("[L2Exporter][%s] Unable to extract logical port uuid", "GetLogicalPortMap");
    return;
  }
  if (!(tokens >> status)) {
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
  std::istringstream lines(reply);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] realizerd output: %s", "GetLogicalPortMap", line.c_str());
    ParseLine(line, withSwitchId, map);
  }
}

}  // namespace ozn::exporter
