// What the agent sends the router over its control-plane channel, straight
// into the receive entry: one host per process runs the core and the flow
// cache, and the router's tables are made beside them as start-up makes
// them, with instance 0x1001 and a LIF on 10.0.1.0/24 (on a connection
// record of its own) before every input.
//
// Input: messages, each a byte picking its type (1 to 12, or any other),
// a big-endian u16 body length (cut to what is left) and the body; the
// header's length is written right, so the bytes reach the handlers rather
// than the framing. Each message sits in a buffer of exactly its size.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnr_hxklink.h"
#include "gnrb_fuzz_tables.h"
#include "platform/hxktest/fuzz_host.h"

namespace {

constexpr uint32_t kBlue = 0x1001;

struct FuzzHost : hxk::testing::FuzzHostBase {
  static FuzzHost& Get() {
    static FuzzHost* h = Make();
    return *h;
  }

  GnrConnection* conn = nullptr;

  // A fresh instance with one LIF; whatever the last input made goes.
  void Reset() {
    for (GnrDispatchQueue* q : {&conn->txQueue, &conn->dataQueue, &conn->releaseQueue}) GnrDispatchQueueReleasePkts(q);
    GnrInstanceFlushAllStart();
    GnrInstanceFlushAllDone();
    char name[GNR_NAME_LEN] = "blue";
    if (GNRCreateInstance(name, kBlue, 1, htonl(1000), htonl(3), nullptr, kInstTypeCp, true) != HXK_OK) std::abort();
    GnrReadLock(gnrListLock);
    GnrInstance* inst = GNRGetInstanceById(kBlue);
    GnrReadUnlock(gnrListLock);
    char lifName[GNR_NAME_LEN] = "lif-a";
    GnrLif* lif = GnrAllocLif(lifName, 100, kLifTypeVlan);
    if (inst == nullptr || lif == nullptr) std::abort();
    // Every LIF the module makes sits on a switch connection.
    lif->conn = conn;
    GnrWriteLock(inst->lock);
    inst->lifCount.fetch_add(1);
    GnrAddLifToGnrInstance(lif, inst);
    GnrUpdateRouteLocked(inst, nullptr, kRouteOpAdd, kRtConnected | kRtInterface, inet_addr("10.0.1.0"),
                         GnrLenToMask(24), 0, lifName, 5, nullptr, nullptr);
    GnrWriteUnlock(inst->lock);
  }

 private:
  static FuzzHost* Make() {
    auto* h = new FuzzHost;
    h->Start("gnrb-channel-fuzz", true, {"oznt-core", "oznt-traceflow", "oznt-fc"});
    if (!GnrFuzzMakeTables()) Fail("router tables");
    // Instances report themselves on the channel start-up opens.
    if (GnrCpActivate() != HXK_OK) Fail("channel");
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0xbb, 1};
    if ((h->conn = GnrAllocConnectionInfo(0)) == nullptr) Fail("connection");
    GnrInitConnectionInfo(h->conn, mac);
    // Its queues without their dispatcher worlds: what the router sends
    // stays queued and goes at the next input.
    ozn_ListInit(&h->conn->ctrlOps);
    h->conn->txState.store(kDispatcherStopped);
    h->conn->dataState.store(kDispatcherStopped);
    if (GnrDispatchQueueInit(&h->conn->txQueue, 1) != HXK_OK ||
        GnrDispatchQueueInit(&h->conn->dataQueue, 1) != HXK_OK ||
        GnrDispatchQueueInit(&h->conn->releaseQueue, 1) != HXK_OK)
      Fail("connection queues");
    return h;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  FuzzHost& h = FuzzHost::Get();
  h.Reset();
  for (size_t at = 0; at + 3 <= size;) {
    const uint8_t pick = data[at];
    const uint16_t type = pick < 16 ? pick : static_cast<uint16_t>(pick << 4);
    size_t len = (static_cast<size_t>(data[at + 1]) << 8) | data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    if (len > 0xffff - kCpHdrLen) len = 0xffff - kCpHdrLen;
    std::vector<uint8_t> msg(kCpHdrLen + len);
    const uint16_t typeBe = htons(type), lenBe = htons(static_cast<uint16_t>(msg.size()));
    std::memcpy(msg.data(), &typeBe, 2);
    std::memcpy(msg.data() + 2, &lenBe, 2);
    std::memcpy(msg.data() + kCpHdrLen, data + at, len);
    at += len;
    GnrCpReceive(msg.data(), static_cast<uint32_t>(msg.size()));
  }
  h.CheckPanics();
  return 0;
}
