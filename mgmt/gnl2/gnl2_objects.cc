// Overlay switches with their hxknics, networks and routing domains, one
// network with its ports, one port, one hxknic with its multicast groups,
// and the module's global state. The module's records are the leading
// bytes of the library's; the arrays after them are built here.
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "gnl2_table.h"
#include "gnl2mgmt/gnl2_mgmt.h"
#include "ozn_gnl2_dev.h"

using namespace gnl2mgmt;

namespace {

constexpr uint32_t kPortLen = sizeof(Gnl2Port);
constexpr uint32_t kMaxSwitches = 16;
constexpr uint32_t kSwitchDumpMax = 635187;
constexpr uint32_t kSwitchesDumpMax = kMaxSwitches * kSwitchDumpMax;
constexpr uint32_t kNetworkDumpMax = GNL2_NETWORK_REC_LEN + 12288 * GNL2_PORT_REC_LEN;
constexpr uint32_t kHxknicDumpMax = GNL2_HXKNIC_REC_LEN + 12288 * GNL2_MCAST_GROUP_REC_LEN;

// A record the module fills directly, refused when it came back short.
template <class T>
int AskRecord(uint32_t command, const void* in, uint32_t inLen, uint32_t size, T** out) {
  T* rec = static_cast<T*>(std::calloc(1, size));
  if (rec == nullptr) return Fail(ENOMEM);
  uint32_t len = size;
  if (Send(command, in, inLen, rec, &len) != 0 || (len < size && Fail(EBADMSG))) {
    const int error = errno;
    std::free(rec);
    return Fail(error);
  }
  *out = rec;
  return 0;
}

}  // namespace

extern "C" {

int GNL2HXK_GetSwitches(GnrhxkList** out, uint32_t option) {
  if (out == nullptr) return Fail(EINVAL);
  *out = nullptr;
  Request q = SwitchRequest(nullptr);
  q.option = option;
  Buffer buf(nullptr, std::free);
  Reader r{};
  if (Ask(GNL2_IOC_GET_SWITCHES, q, &buf, kSwitchesDumpMax, &r) != 0) return -1;
  auto* list = static_cast<GnrhxkList*>(std::calloc(1, sizeof(GnrhxkList)));
  if (list == nullptr || (list->entries = std::calloc(kMaxSwitches, sizeof(Gnl2Switch))) == nullptr) {
    std::free(list);
    return Fail(ENOMEM);
  }
  if (ReadSwitches(r, list, kMaxSwitches) != 0) {
    const int error = errno;
    GNL2HXK_ReleaseSwitches(list);
    return Fail(error);
  }
  *out = list;
  return 0;
}

int GNL2HXK_GetSwitch(const char* sw, uint32_t option, Gnl2Switch** out) {
  if (out == nullptr) return Fail(EINVAL);
  *out = nullptr;
  if (sw == nullptr) return Fail(EINVAL);
  Request q = SwitchRequest(sw);
  q.option = option;
  Buffer buf(nullptr, std::free);
  Reader r{};
  if (Ask(GNL2_IOC_GET_SWITCH, q, &buf, kSwitchDumpMax, &r) != 0) return -1;
  auto* rec = static_cast<Gnl2Switch*>(std::calloc(1, sizeof(Gnl2Switch)));
  if (rec == nullptr) return Fail(ENOMEM);
  if (ReadSwitch(&r, rec) != 0) {
    const int error = errno;
    GNL2HXK_ReleaseSwitch(rec);
    return Fail(error);
  }
  *out = rec;
  return 0;
}

int GNL2HXK_GetNetwork(const char* sw, uint32_t vni, uint32_t option, Gnl2Network** out) {
  if (out == nullptr) return Fail(EINVAL);
  *out = nullptr;
  if (sw == nullptr || !ValidVni(vni)) return Fail(EINVAL);
  Request q = SwitchRequest(sw);
  q.option = option;
  q.vni = vni;
  Buffer buf(nullptr, std::free);
  Reader r{};
  if (Ask(GNL2_IOC_GET_NETWORK, q, &buf, kNetworkDumpMax, &r) != 0) return -1;
  auto* rec = static_cast<Gnl2Network*>(std::calloc(1, sizeof(Gnl2Network)));
  if (rec == nullptr) return Fail(ENOMEM);
  if (ReadNetworkWithPorts(r, rec) != 0) {
    const int error = errno;
    GNL2HXK_ReleaseNetwork(rec);
    return Fail(error);
  }
  *out = rec;
  return 0;
}

int GNL2HXK_GetPort(const char* sw, uint32_t vni, const char* zvPortId, uint32_t option, Gnl2Port** out) {
  if (out == nullptr) return Fail(EINVAL);
  *out = nullptr;
  if (sw == nullptr || !ValidVni(vni) || zvPortId == nullptr) return Fail(EINVAL);
  Request q = SwitchRequest(sw);
  q.option = option;
  q.vni = vni;
  BoundedCopy(q.entry.portName, sizeof q.entry.portName, zvPortId);
  return AskRecord(GNL2_IOC_GET_PORT, &q, sizeof q, kPortLen, out);
}

int GNL2HXK_GetHxknic(const char* sw, const char* hxknic, uint16_t endpointId, uint32_t ip, Gnl2Hxknic** out) {
  if (out == nullptr) return Fail(EINVAL);
  *out = nullptr;
  if (sw == nullptr) return Fail(EINVAL);
  Buffer buf(nullptr, std::free);
  Reader r{};
  if (Ask(GNL2_IOC_GET_HXKNIC, HxknicRequest(sw, hxknic, endpointId, ip), &buf, kHxknicDumpMax, &r) != 0) return -1;
  auto* rec = static_cast<Gnl2Hxknic*>(std::calloc(1, sizeof(Gnl2Hxknic)));
  if (rec == nullptr) return Fail(ENOMEM);
  if (ReadHxknicWithGroups(r, rec) != 0) {
    const int error = errno;
    GNL2HXK_ReleaseHxknic(rec);
    return Fail(error);
  }
  *out = rec;
  return 0;
}

int GNL2HXK_GetGlobalStates(uint8_t** out) {
  if (out == nullptr) return Fail(EINVAL);
  *out = nullptr;
  return AskRecord(GNL2_IOC_GET_GLOBAL_STATES, nullptr, 0, GNL2HXK_GLOBAL_STATES_LEN, out);
}

void GNL2HXK_ReleaseSwitch(Gnl2Switch* sw) {
  if (sw == nullptr) return;
  ReleaseSwitchParts(sw);
  std::free(sw);
}

int GNL2HXK_ReleaseSwitches(GnrhxkList* list) {
  if (list == nullptr) return 0;
  auto* switches = static_cast<Gnl2Switch*>(list->entries);
  if (switches)
    for (int32_t i = 0; i < list->count; ++i) ReleaseSwitchParts(&switches[i]);
  std::free(switches);
  std::free(list);
  return 0;
}

void GNL2HXK_ReleaseNetwork(Gnl2Network* network) {
  if (network == nullptr) return;
  ReleaseNetworkParts(network);
  std::free(network);
}

void GNL2HXK_ReleaseHxknic(Gnl2Hxknic* hxknic) {
  if (hxknic == nullptr) return;
  std::free(hxknic->mcastGroups);
  std::free(hxknic);
}

void GNL2HXK_ReleasePort(Gnl2Port* port) { std::free(port); }
void GNL2HXK_ReleaseGlobalStates(uint8_t* states) { std::free(states); }

}  // extern "C"
