// A live upgrade's saved global configuration as the new build reads it:
// one host per process runs the core and the flow cache, and the router's
// tables are made beside them as start-up makes them, with instance 0x1001
// and its LIF "lif-a" (on a connection record of its own) before every
// input, so that neighbour blocks find a LIF.
//
// Input: the saved buffer's bytes, in a buffer of exactly their size. The
// check walks all of it; a buffer it takes is restored, with its switch
// connections renamed to a type the restore skips (each would open a
// dispatcher of its own for the rest of the run).
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnr_hxklink.h"
#include "gnr_rtm.h"
#include "gnrb_fuzz_tables.h"

namespace {

constexpr uint32_t kBlue = 0x1001;
constexpr uint32_t kSkippedType = 0xffff;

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
    lif->conn = conn;
    GnrWriteLock(inst->lock);
    inst->lifCount.fetch_add(1);
    GnrAddLifToGnrInstance(lif, inst);
    GnrWriteUnlock(inst->lock);
  }

 private:
  static FuzzHost* Make() {
    auto* h = new FuzzHost;
    h->Start("gnrb-rtm-restore-fuzz", true, {"oznt-core", "oznt-traceflow", "oznt-fc"});
    gnrbfuzz::StartTables();
    if (GnrCpActivate() != HXK_OK) Fail("channel");
    h->conn = gnrbfuzz::QueuedConnection();
    // No dispatcher drains anything here: one look at the queues.
    gnrRtmBarrierRounds = 1;
    gnrRtmBarrierWaitUs = 0;
    return h;
  }
};

// Renames every connection section the check walked; false when a section
// lies past the buffer (the check should have refused it).
bool SkipConnections(std::vector<uint8_t>* buf) {
  for (size_t off = sizeof(uint32_t); buf->size() - off >= sizeof(GnrRtmSectionHdr);) {
    GnrRtmSectionHdr h;
    std::memcpy(&h, buf->data() + off, sizeof h);
    if (h.len > buf->size() - off - sizeof h) return false;
    if (h.type == kRtmSectionConnections) {
      h.type = kSkippedType;
      std::memcpy(buf->data() + off, &h, sizeof h);
    }
    off += sizeof h + h.len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  FuzzHost& h = FuzzHost::Get();
  h.Reset();
  std::vector<uint8_t> buf(data, data + size);
  const auto len = static_cast<uint32_t>(size);
  if (GnrRtmCheckConfig(buf.empty() ? nullptr : buf.data(), len) != HXK_OK) return 0;
  if (!SkipConnections(&buf)) std::abort();
  const HXK_ReturnStatus st = GnrRtmGlobalConfigRestore(nullptr, buf.data(), len);
  if (st == HXK_BAD_PARAM) std::abort();  // taken by the check, refused by the restore
  h.CheckPanics();
  return 0;
}
