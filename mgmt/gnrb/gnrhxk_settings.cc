// The module-wide settings: the control plane's switch, the three log
// levels, the router-port connections and the unload preparation. Values
// travel as the command's whole 4-byte input.
#include "gnrhxk_call.h"

using namespace gnrhxk;

namespace {

constexpr uint32_t kConnSwitch = 64, kConnPort = 128, kConnPortLen = 16;
constexpr uint32_t kConnMac = 144, kConnMacLen = 18;
constexpr uint32_t kConnTeaming = 162, kConnTeamingLen = 32;
constexpr uint32_t kConnUplinks = 194, kConnUplinksLen = 256;

int SetValue(int number, uint32_t value) { return Send({GNRHXK_DEVICE_PATH, number, &value, sizeof value}, nullptr, 0); }

int GetValue(int number, uint32_t* level) {
  if (Missing({level})) return -1;
  return ReadU32(Bare(number), level);
}

}  // namespace

extern "C" {

int GNRHXK_CPActivate(uint32_t activate) { return SetValue(7, activate); }
// The module refuses command 9 without a request address, so a zero value
// goes in; it reads nothing of it.
int GNRHXK_GetLogLevel(uint32_t* level) {
  if (Missing({level})) return -1;
  uint32_t none = 0;
  return ReadU32({GNRHXK_DEVICE_PATH, 9, &none, sizeof none}, level);
}
int GNRHXK_SetLogLevel(uint32_t level) { return SetValue(10, level); }
int GNRHXK_GetExtendedLogLevel(uint32_t* level) { return GetValue(11, level); }
int GNRHXK_SetExtendedLogLevel(uint32_t level) { return SetValue(12, level); }
int GNRHXK_GetStatsLevel(uint32_t* level) { return GetValue(13, level); }
int GNRHXK_SetStatsLevel(uint32_t level) { return SetValue(14, level); }

// The connection id is the caller's own; the module numbers connections.
int GNRHXK_PlumbGnrConnection(const char* switchName, const char* portId, uint32_t, const char* mac,
                              const char* teaming, const char* uplinks) {
  if (Missing({switchName, portId})) return -1;
  GnrRequest r;
  r.Text(kConnSwitch, kNameLen, switchName).Text(kConnPort, kConnPortLen, portId);
  r.Text(kConnMac, kConnMacLen, mac).Text(kConnTeaming, kConnTeamingLen, teaming);
  r.Text(kConnUplinks, kConnUplinksLen, uplinks);
  return Apply(15, r);
}

int GNRHXK_UnPlumbGnrConnection(const char* switchName) {
  if (Missing({switchName})) return -1;
  GnrRequest r;
  r.Text(kConnSwitch, kNameLen, switchName);
  return Apply(16, r);
}

int GNRHXK_GetConnections(void* buffer) {
  if (Missing({buffer})) return -1;
  GnrRequest r;
  return IntoBuffer(On(17, r), buffer, GNRHXK_CONNECTIONS_LEN);
}

int GNRHXK_PreUnload(void) { return Send(Bare(41), nullptr, 0); }

}  // extern "C"
