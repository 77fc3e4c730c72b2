// What the router device answers, as the library reads it: byte 0 picks the
// Get, the rest is the module's reply (cut to the Get's buffer). A device
// this process serves gives the reply; every result is released again.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gnrbmgmt/gnrhxk.h"
#include "script_device.h"

namespace {

// Built once, on the first input, and kept for the life of the process. HXK_ROOT is set before the
// device is constructed, and the pid in the path keeps parallel fuzz processes apart.
gnrbtest::ScriptDevice& Device() {
  static gnrbtest::ScriptDevice* dev = [] {
    static std::string root = "/tmp/gnrhxk-reply-fuzz-" + std::to_string(getpid());
    setenv("HXK_ROOT", root.c_str(), 1);
    auto* d = new gnrbtest::ScriptDevice("ozn_gnr");
    // Without the device no reply would reach the readers, so the run stops rather than going on
    // without testing them.
    if (!d->registered()) abort();
    return d;
  }();
  return *dev;
}

// The return code is ignored because refusals are expected; l starts null, which GnrhxkFreeList
// accepts.
void List(int (*get)(GnrhxkList**)) {
  GnrhxkList* l = nullptr;
  get(&l);
  GnrhxkFreeList(l);
}

// For Gets whose result is a single allocation that plain free releases.
template <typename T>
void Named(int (*get)(const char*, T**)) {
  T* r = nullptr;
  get("r1", &r);
  free(r);
}

void Run(uint8_t which) {
  GnrhxkList* l = nullptr;
  // Remainders 0 to 12 have their own case and 13 falls to the default: a selector of 27 runs
  // GNRHXK_GetPolicy, 14 the same Get as 0.
  switch (which % 14) {
    case 0: return List(GNRHXK_GetInstances);
    case 1: return Named(GNRHXK_GetInstance);
    case 2: return Named(GNRHXK_GetGnrInstanceCPStats);
    case 3: return Named(GNRHXK_GetGnrInstanceCPSyncState);
    case 4: {
      GnrhxkLif* r = nullptr;
      GNRHXK_GetLif("r1", "lif", &r);
      return GNRHXK_ReleaseLif(r);
    }
    case 5: {
      GnrhxkRoute* r = nullptr;
      GNRHXK_GetResolveRoute("r1", 1, 2, 3, &r);
      return GNRHXK_ReleaseRoute(r);
    }
    case 6: {
      GnrhxkLifPtRef* r = nullptr;
      GNRHXK_GetLifPtRef("r1", "lif", &r);
      return GNRHXK_ReleaseLifPtRef(r);
    }
    case 7: return List(GNRHXK_GetPolicyTable);
    case 8: return Named(GNRHXK_GetBridgeInstance);
    case 9:
      GNRHXK_GetBridgeClusters(nullptr, &l);
      return GNRHXK_ReleaseBridgeClusters(l);
    case 10:
      GNRHXK_GetMRoutingLocalRcvrs("r1", 1, &l);
      return GNRHXK_ReleaseMRoutingLocalRcvrs(l);
    case 11: {
      GnrhxkVtepTable* t = nullptr;
      GNRHXK_GetMRoutingRemoteRcvrs("r1", 1, &t);
      return GNRHXK_ReleaseVTEPTable(t);
    }
    case 12: return Named(GNRHXK_GetMRoutingDomain);
    default:
      GNRHXK_GetPolicy(1, &l);
      return GNRHXK_ReleaseAllPolicy(l);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte. One byte is enough and gives an empty reply.
  if (size == 0) return 0;
  gnrbtest::ScriptDevice& dev = Device();
  // The reply has to be in place before Run, which issues the command.
  dev.Reply(std::vector<uint8_t>(data + 1, data + size));
  Run(data[0]);
  dev.Clear();
  return 0;
}
