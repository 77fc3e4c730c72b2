/*
 * Asks a host script whether the clock is being kept and turns its one-character answer into a yes
 * or no. Start settles the interval and asks once for the log, while IsNtpWorking reaches the same
 * check whenever it is called. A script that cannot be run and an answer that is no number both
 * count as not working.
 */
#include "agents/config/dfw/dfw_ntp_config.h"

#include <cerrno>

#include "agents/config/dfw/dfw_log.h"
#include "lumofw/host_util.h"
#include "lumofw/util.h"

namespace CfgAgent {

namespace {

// The runner keeps at most three characters of a four-byte room.
constexpr int kOutputRoom = 4;

}  // namespace

void DfwNtpConfig::Start(int queryInterval) {
  if (queryInterval < 1) {
    DFW_LOG(LEVEL_DEBUG, "dfw: Invalid Ntp query interval");
    queryInterval = kDefaultQueryInterval;
  }
  _queryInterval = queryInterval;
  DFW_LOG(LEVEL_DEBUG, "dfw: setting  Ntp query interval to %1", _queryInterval);
  // Nobody reads this first answer; every question asks the script again.
  DFW_LOG(LEVEL_DEBUG, "dfw: initial state of NTP: %1", checkNtpConfig());
}

bool DfwNtpConfig::checkNtpConfig() const {
  char output[kOutputRoom + 1] = {};
  int outputLen = kOutputRoom;
  char* const argv[] = {const_cast<char*>(script_.c_str()), nullptr};
  if (RunCommand(script_.c_str(), argv, output, &outputLen, nullptr, nullptr, nullptr, 0) != 1) {
    DFW_LOG(LEVEL_DEBUG, "dfw: failed to run the ntp config command");
    return false;
  }
  // One digit decides: "1\n" is cut to "1", so a line end does not reach Str2Uint.
  output[1] = '\0';
  unsigned state = 0;
  if (Str2Uint(output, 10, &state) != 1) {
    DFW_LOG(LEVEL_ERROR, "dfw: Invalid ntp config command output %1 err:%2", output, errno)
        .tag("errorCode:LCP01163");
    return false;
  }
  if (state == 0) {
    DFW_LOG(LEVEL_WARN, "dfw: ntp is not cofigured/working");
    return false;
  }
  return true;
}

}  // namespace CfgAgent
