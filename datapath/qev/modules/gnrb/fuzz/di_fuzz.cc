// Designated-instance datagrams as the listener takes them, from any
// sender: one host per process runs the core, and before every input the
// router's tables hold instance 0x1001 with a VLAN LIF (VLAN 10, this host
// its designated instance) in the LIF-by-network hash, one neighbour
// resolved and one being resolved.
//
// Input: datagrams, each a byte giving its length (cut to what is left) and
// its bytes; each sits in a buffer of exactly its size.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnr_di.h"
#include "gnrb_fuzz_tables.h"

namespace {

constexpr uint32_t kBlue = 0x1001, kVlan = 10;

struct FuzzHost : hxk::testing::FuzzHostBase {
  static FuzzHost& Get() {
    static FuzzHost* h = Make();
    return *h;
  }

  GnrConnection* conn = nullptr;

  void Reset() {
    GnrInstanceFlushAllStart();
    GnrInstanceFlushAllDone();
    char name[GNR_NAME_LEN] = "blue";
    if (GNRCreateInstance(name, kBlue, 1, htonl(1000), htonl(3), nullptr, kInstTypeCp, true) != HXK_OK) std::abort();
    GnrReadLock(gnrListLock);
    GnrInstance* inst = GNRGetInstanceById(kBlue);
    GnrReadUnlock(gnrListLock);
    char lifName[GNR_NAME_LEN] = "vlan-a";
    GnrLif* lif = GnrAllocLif(lifName, kVlan, kLifTypeVlan);
    if (inst == nullptr || lif == nullptr) std::abort();
    lif->conn = conn;
    lif->designated = 1;
    lif->flags |= kLifRouting;
    GnrWriteLock(gnrVniLifHashLock);
    GnrWriteLock(inst->lock);
    inst->lifCount.fetch_add(1);
    GnrAddLifToGnrInstance(lif, inst);
    if (GnrAddLifToHash(lif) != HXK_OK) std::abort();
    GnrWriteUnlock(inst->lock);
    GnrWriteUnlock(gnrVniLifHashLock);
    const uint8_t mac[6] = {0x00, 0x50, 0x56, 0, 0, 0x20};
    GnrWriteLock(lif->arpLock);
    GnrArpAddEntry(lif, inet_addr("10.0.1.20"), mac, kArpFlagStatic);
    GnrArpAddEntry(lif, inet_addr("10.0.1.30"), nullptr, kArpFlagResolve);
    GnrWriteUnlock(lif->arpLock);
  }

 private:
  static FuzzHost* Make() {
    auto* h = new FuzzHost;
    h->Start("gnrb-di-fuzz", true, {"oznt-core", "oznt-traceflow", "oznt-fc"});
    gnrbfuzz::StartTables();
    // Instances report themselves on the channel start-up opens.
    if (GnrCpActivate() != HXK_OK) Fail("channel");
    h->conn = gnrbfuzz::QueuedConnection();
    return h;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  FuzzHost& h = FuzzHost::Get();
  h.Reset();
  for (size_t at = 0; at < size;) {
    size_t len = data[at++];
    if (len > size - at) len = size - at;
    // The listener's receive buffer holds 64 bytes; it reads no more.
    std::vector<uint8_t> dgram(data + at, data + at + len);
    at += len;
    if (dgram.size() < kDIMinLen || dgram.size() > 64) continue;
    GnrDIMsg msg{};
    std::memcpy(&msg, dgram.data(), dgram.size() < sizeof msg ? dgram.size() : sizeof msg);
    GnrDIProcessMsg(&msg, static_cast<uint32_t>(dgram.size()), inet_addr("127.0.0.1"), htons(kDIPort));
  }
  for (GnrDispatchQueue* q : {&h.conn->txQueue, &h.conn->dataQueue, &h.conn->releaseQueue})
    GnrDispatchQueueReleasePkts(q);
  h.CheckPanics();
  return 0;
}
