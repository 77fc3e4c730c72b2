// Bridge commands and BRIDGE FDB UPDATE messages against a bridging
// instance "br1" (id 7) with a VLAN 10 and an overlay 5000 network, beside
// router instance 1: one host per process runs the core and the BFD module, and the router's
// tables are made as start-up makes them.
//
// Input: records, each a byte picking what it is (even: a command from the
// bridge set, picked by the byte's upper bits; odd: an FDB message), a
// byte giving the response size in 32-byte steps, a big-endian u16 length
// (cut to what is left) and that many bytes: the request (zero-padded to
// 616) or the TLV, each in a buffer of exactly its size.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnr_bridge.h"
#include "gnr_dev.h"
#include "gnr_hxklink.h"
#include "gnrb_fuzz_tables.h"
#include "platform/hxktest/fuzz_host.h"

namespace {

constexpr uint32_t kCommands[] = {44, 45, 48, 117, 49, 52, 53, 54, 55, 56, 57, 58, 60,
                                  61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 46, 47, 98};

struct FuzzHost : hxk::testing::FuzzHostBase {
  static FuzzHost& Get() {
    static FuzzHost* h = Make();
    return *h;
  }

  // The bridge as every input starts from.
  void Reset() {
    BridgeInstance* inst = BridgeGetInstanceByName("br1", kBridgeByName);
    if (inst == nullptr) {
      if (BridgeCreateBridgingInstance("br1", 7, 1, &inst) != HXK_OK) std::abort();
    }
    GnrWriteLock(inst->scope);
    BridgeLifCleanUpLocked(inst);
    GnrWriteUnlock(inst->scope);
    BridgeResetInstanceMacHashTable(inst);
    if (BridgeCreateBridgingPort(inst, 5, 10, 0, 1) != HXK_OK || BridgeCreateBridgingPort(inst, 5, 0, 5000, 1) != HXK_OK)
      std::abort();
    BridgeUnrefInstance(inst);
  }

 private:
  static FuzzHost* Make() {
    auto* h = new FuzzHost;
    // Bridge LIF deletes and the endpoint flush take the BFD module's lock.
    h->Start("gnrb-bridge-fuzz", true, {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-bfd"});
    gnrbfuzz::StartTables();
    // Instances report themselves on the channel start-up opens.
    if (GnrCpActivate() != HXK_OK) Fail("channel");
    char name[GNR_NAME_LEN] = "blue";
    if (GNRCreateInstance(name, 1, 1, htonl(1000), htonl(3), nullptr, kInstTypeCp, false) != HXK_OK)
      Fail("router instance");
    return h;
  }
};

void RunCommand(uint32_t cmd, const uint8_t* data, size_t len, uint32_t outLen) {
  std::vector<uint8_t> in(len < GNR_REQUEST_LEN ? GNR_REQUEST_LEN : len, 0);
  std::memcpy(in.data(), data, len);
  std::vector<uint8_t> out(outLen);
  GnrDevCall c{};
  c.in = in.data();
  c.inLen = static_cast<uint32_t>(in.size());
  c.out = outLen != 0 ? out.data() : nullptr;
  c.outLen = outLen;
  const GnrDevCommand* command = GnrDevCommandOf(cmd);
  if (command != nullptr && command->handler != nullptr && GnrDevCheck(*command, c) == HXK_OK) {
    command->handler(&c);
    if (c.produced > outLen) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  FuzzHost& h = FuzzHost::Get();
  h.Reset();
  for (size_t at = 0; at + 4 <= size;) {
    const uint8_t pick = data[at];
    const uint32_t outLen = data[at + 1] * 32u;
    size_t len = (static_cast<size_t>(data[at + 2]) << 8) | data[at + 3];
    at += 4;
    if (len > size - at) len = size - at;
    if (pick & 1) {
      std::vector<uint8_t> tlv(data + at, data + at + len);
      GnrCpProcessBridgeFdbUpdateMessage(GnrCpView{tlv.data(), static_cast<uint32_t>(tlv.size())});
    } else {
      RunCommand(kCommands[(pick >> 1) % (sizeof kCommands / sizeof kCommands[0])], data + at, len, outLen);
    }
    at += len;
  }
  h.CheckPanics();
  return 0;
}
