// Ports of the enhanced datapath sample in its own fast path: a port's
// configuration is handed to it with a port command (Apply with the
// sampling rate, Remove), and the portset's attach and detach events say
// when a port came to or left it.
#include <cstring>

#include "ipfix_int.h"

namespace ozn::ipfix {
namespace {

constexpr uint32_t kPortCommandClass = 4095;
constexpr const char* kGranularConf = "ozn.quillan.ipfix.granular.conf";
constexpr const char* kPortsetEvent = "talvor.quillan.portset.event";
constexpr uint32_t kEventAttached = 3, kEventDetached = 4, kEventPortLen = 4;

// The command's record: the setting's name, then the length of what follows
// the reserved word and the three words themselves.
struct __attribute__((packed)) GranularCommand {
  char name[128];
  uint32_t length;
  uint32_t reserved;
  uint32_t version;
  uint32_t mode;
  uint32_t samplingRate;
};
static_assert(sizeof(GranularCommand) == 148, "the datapath reads 148 bytes");

struct __attribute__((packed)) PortsetEvent {
  uint32_t kind;
  uint32_t length;
  uint32_t port;
};

const char* ModeName(uint32_t mode) {
  if (mode == kQuillanApply) return "Apply";
  if (mode == kQuillanRemove) return "Remove";
  return "Export";
}

void PortsetEventCB(hxk_Portset*, void* eventData, void*) {
  if (eventData == nullptr) return;
  PortsetEvent ev;
  std::memcpy(&ev, eventData, sizeof ev);
  if (ev.length != kEventPortLen || (ev.kind != kEventAttached && ev.kind != kEventDetached)) return;
  IpfixPortData* pd = PortDataGet(ev.port);
  if (pd == nullptr) return;
  const bool attached = ev.kind == kEventAttached;
  // Uplink-only data samples nothing of its own: it only notes the state.
  if (pd->uplinkOnly || pd->prop == nullptr) {
    pd->quillan = attached ? 1 : 0;
    return;
  }
  if (attached == (pd->quillan != 0)) return;
  if (!attached) {
    // The event comes once the port has left the datapath: there is nothing
    // left there to remove.
    pd->quillan = 0;
  } else if (QuillanPortUpdate(ev.port, kQuillanApply, pd->prop->samplingRate) == HXK_OK) {
    pd->quillan = 1;
  }
}

}  // namespace

HXK_ReturnStatus QuillanPortUpdate(hxk_PortID port, uint32_t mode, uint32_t samplingRate) {
  GranularCommand cmd{};
  std::strncpy(cmd.name, kGranularConf, sizeof cmd.name - 1);
  cmd.length = 3 * sizeof(uint32_t);
  cmd.version = 1;
  cmd.mode = mode;
  cmd.samplingRate = samplingRate;
  uint32_t result = 0;
  HXK_ReturnStatus st = hxk_QuillanPortCommand(port, kPortCommandClass, 0, &cmd, sizeof cmd, nullptr, &result);
  if (st != HXK_OK) IPFIX_FAIL(st, "Fail to %s IPFIX for quillan port %#x.\n", ModeName(mode), port);
  return st;
}

HXK_ReturnStatus QuillanEventsInit(IpfixSwitchData* sw, hxk_Portset* ps) {
  HXK_ReturnStatus st = hxk_NetEventPortsetEventSubscribe(ps, kPortsetEvent, PortsetEventCB, sw, &sw->quillanSub);
  if (st != HXK_OK) {
    IPFIX_FAIL(st, "Fail to init quillan messengerstatus %s\n", IPFIX_STATUS(st));
    sw->quillanSub = nullptr;
  }
  return st;
}

void QuillanEventsCleanup(IpfixSwitchData* sw) {
  if (sw->quillanSub) hxk_NetEventPortsetEventUnsubscribe(sw->quillanSub);
  sw->quillanSub = nullptr;
}

}  // namespace ozn::ipfix
