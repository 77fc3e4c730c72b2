// Bridge sync datagrams as the listener takes them from the peer: one host
// per process runs the core, and before every input bridge "br1" has an
// empty instance table and is Active when the input's first byte is odd.
// No connection serves the channel, so whatever an input makes the bridge
// send is dropped with the queue.
//
// Input: a mode byte, then datagrams, each a two-byte big-endian length
// (cut to what is left and to the listener's buffer) and its bytes; each
// sits in a buffer of exactly its size.
#include <arpa/inet.h>

#include <cstdlib>
#include <vector>

#include "gnr_bridge_sync.h"
#include "gnrb_fuzz_tables.h"

namespace {

constexpr char kPeer[] = "127.0.0.9";

struct FuzzHost : hxk::testing::FuzzHostBase {
  static FuzzHost& Get() {
    static FuzzHost* h = Make();
    return *h;
  }

  BridgeInstance* bridge = nullptr;

 private:
  static FuzzHost* Make() {
    auto* h = new FuzzHost;
    h->Start("gnrb-bridge-sync-fuzz", true, {"oznt-core", "oznt-traceflow", "oznt-fc"});
    gnrbfuzz::StartTables();
    if (BridgeCreateBridgingInstance("br1", 7, 1, &h->bridge) != HXK_OK || h->bridge == nullptr) Fail("bridge");
    BridgeSyncUpdateRemoteCpIp(inet_addr(kPeer));
    return h;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 3 * kSyncRecvBufLen) return 0;
  FuzzHost& h = FuzzHost::Get();
  BridgeResetInstanceMacHashTable(h.bridge);
  h.bridge->haState = (data[0] & 1) ? kHaActive : kHaStandby;
  for (size_t at = 1; at + 2 <= size;) {
    size_t len = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    std::vector<uint8_t> dgram(data + at, data + at + len);
    at += len;
    // What the listener itself drops, or never reads.
    if (dgram.size() <= kSyncMinDatagram) continue;
    if (dgram.size() > kSyncRecvBufLen) dgram.resize(kSyncRecvBufLen);
    BridgeSyncMsgProcess(dgram.data(), static_cast<uint32_t>(dgram.size()), inet_addr(kPeer));
  }
  h.CheckPanics();
  return 0;
}
