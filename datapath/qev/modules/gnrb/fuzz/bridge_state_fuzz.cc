// A bridge filter's saved state from a port's previous host, restored on a
// port of a bridging instance "bs" on VLAN 10: one host per process runs
// the core, and the router's tables are made as start-up makes them.
//
// Input: the saved state's bytes, in a buffer of exactly their size.
#include <cstdlib>
#include <vector>

#include "gnr_bridge.h"
#include "gnr_bridge_filter.h"
#include "gnrb_fuzz_tables.h"
#include "platform/hxktest/fuzz_host.h"

namespace {

constexpr uint32_t kPortId = 5;
constexpr uint16_t kVlan = 10;

struct FuzzHost : hxk::testing::FuzzHostBase {
  static FuzzHost& Get() {
    static FuzzHost* h = Make();
    return *h;
  }
  BridgePort* port = nullptr;

 private:
  static FuzzHost* Make() {
    auto* h = new FuzzHost;
    h->Start("gnrb-bridge-state-fuzz", true, {"oznt-core", "oznt-traceflow", "oznt-fc"});
    gnrbfuzz::StartTables();
    BridgeInstance* inst = nullptr;
    if (BridgeCreateBridgingInstance("bs", 9, 1, &inst) != HXK_OK ||
        BridgeCreateBridgingPort(inst, kPortId, kVlan, 0, 0, &h->port) != HXK_OK)
      Fail("bridge port");
    BridgeUnrefInstance(inst);
    return h;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  FuzzHost& h = FuzzHost::Get();
  std::vector<uint8_t> state(data, data + size);
  const HXK_ReturnStatus st =
      BridgeFilterRestoreState(h.port, state.empty() ? nullptr : state.data(), static_cast<uint32_t>(state.size()));
  // Taken only when the length is exactly what the count says.
  if (st == HXK_OK && size != 0) {
    BridgeSavedStateHdr hdr;
    std::memcpy(&hdr, data, sizeof hdr);
    if (size != kBridgeSavedStateFixed + uint64_t{sizeof(BridgeSavedRecord)} * hdr.count) std::abort();
  }
  BridgeRemoveFdbEntriesByPort(h.port);
  h.CheckPanics();
  return 0;
}
