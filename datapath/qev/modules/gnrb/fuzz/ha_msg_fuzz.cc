// HA frames from any peer, as the BFD port's element takes them, against a
// cluster with this node and one peer and a session on VLAN 10 between
// their HA MACs: one host per process runs the core and the BFD module.
//
// Input: the frame after its Ethernet header (the HA message, then what
// follows it); the header is the session's, so the message is parsed.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnr_bridge_bfd.h"
#include "gnrb_fuzz_tables.h"
#include "platform/hxktest/fuzz_host.h"

namespace {

constexpr uint16_t kVlan = 10;
constexpr uint8_t kMe[6] = {0x02, 0, 0, 0, 0, 1}, kPeer[6] = {0x02, 0, 0, 0, 0, 2};
const char kCluster[kClusterIdLen] = "11111111-2222-3333-4444-555555555555";
const char kMeId[kClusterIdLen] = "0a0b0c0d-0000-0000-0000-000000000001";
const char kPeerId[kClusterIdLen] = "0a0b0c0d-0000-0000-0000-000000000002";
// Stands for the endpoint's bridge LIF, which the cluster only names.
const int kLif = 0;

struct FuzzHost : hxk::testing::FuzzHostBase {
  static FuzzHost& Get() {
    static FuzzHost* h = Make();
    return *h;
  }

 private:
  static FuzzHost* Make() {
    auto* h = new FuzzHost;
    h->Start("gnrb-ha-msg-fuzz", true, {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-bfd"});
    gnrbfuzz::StartTables();
    const uint32_t labels[kVtepLabels] = {1, 2, 3};
    if (BridgeSetLocalClusterNode(kMeId, "hs", "bfd", inet_addr("10.0.0.1"), labels, true) != HXK_OK ||
        BridgeCreateClusterNode(kMeId, kCluster, kMe) != HXK_OK ||
        BridgeCreateClusterNode(kPeerId, kCluster, kPeer) != HXK_OK)
      Fail("cluster");
    BFD_GlobalWriteLock();
    GnrWriteLock(gnrConnectionLock);
    GnrWriteLock(gnrVniLifHashLock);
    const HXK_ReturnStatus st = BridgeHAAddEndpoint(reinterpret_cast<const GnrLif*>(&kLif), "br1", "ep", kVlan,
                                                    kCluster, 1, 0, false);
    GnrWriteUnlock(gnrVniLifHashLock);
    GnrWriteUnlock(gnrConnectionLock);
    BFD_GlobalWriteUnlock();
    if (st != HXK_OK || BridgeGetBFDSession(kVlan, kMe, kPeer) == nullptr) Fail("session");
    return h;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  FuzzHost& h = FuzzHost::Get();
  // In a packet of exactly its size, so a read past the frame is seen.
  std::vector<uint8_t> frame(14 + size);
  std::memcpy(frame.data(), kMe, 6);
  std::memcpy(frame.data() + 6, kPeer, 6);
  frame[12] = 0x89;
  frame[13] = 0x22;
  if (size != 0) std::memcpy(frame.data() + 14, data, size);
  hxk_Pkt* pkt = nullptr;
  if (hxk_PktAlloc(static_cast<uint32_t>(frame.size()), &pkt) != HXK_OK) return 0;
  std::memcpy(hxk_PktFrameMappedPointerGet(pkt), frame.data(), frame.size());
  hxk_PktVlanIDSet(pkt, kVlan);
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, pkt);
  BridgeBFDProcessPackets(nullptr, 0, &list, nullptr);
  if (!hxk_PktListIsEmpty(&list)) std::abort();
  h.CheckPanics();
  return 0;
}
