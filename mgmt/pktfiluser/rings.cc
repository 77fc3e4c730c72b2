// The segment both roles share: its set-up, the producer's slots and the
// two rings, and where a packet's visit ends.
#include "pktfiluser/rings.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "packet_access.h"

namespace {

constexpr uint32_t kRing = PKTFILUSER_RING_ENTRIES;
constexpr size_t kRxHeadAt = 0, kRxTailAt = 4, kTxHeadAt = 20, kTxTailAt = 36, kRxRingAt = 52;
constexpr size_t kTxRingAt = kRxRingAt + kRing * sizeof(PktfilUserPktDesc);
constexpr size_t kAreaAt = kTxRingAt + kRing * sizeof(PktfilUserPktDesc);
constexpr uint32_t kMaxFrame = 65000;

struct SlotClass {
  uint32_t upTo;  // frame length
  int first, end;
  uint32_t size;
  uint64_t offset;  // in the area
};
constexpr SlotClass kClasses[] = {
    {2000, 0, 3072, 2000, 0},
    {10000, 3072, 3584, 10000, 6144000},
    {kMaxFrame, 3584, 4096, 65000, 11264000},
};
constexpr size_t kAreaSize = 11264000 + 512 * 65000;
static_assert(kAreaAt == 852020 && kAreaAt + kAreaSize == 45396020);

std::mutex g_mu;  // this process's index and bitmap changes
// What the producer posted in each slot: what it releases, whatever the
// consumer wrote back besides its verdict.
PktfilUserPktDesc g_posted[kRing];

int32_t Load(const int32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void Store(int32_t* p, int32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
int32_t Next(int32_t i) { return int32_t((uint32_t(i) + 1) % kRing); }
bool Full(const int32_t* head, const int32_t* tail) { return Next(Load(head)) == Load(tail); }
uint8_t* Entry(uint8_t* ring, int32_t i) { return ring + size_t(uint32_t(i) % kRing) * sizeof(PktfilUserPktDesc); }

const SlotClass* ClassOf(uint32_t n) {
  for (const SlotClass& c : kClasses)
    if (n <= c.upTo) return &c;
  return nullptr;
}

// Entries released at a time: each batch looks its slots up under one hold
// of the mutex and frees them under another.
constexpr int32_t kReleaseBatch = 64;

struct Returned {
  PktfilUserPktDesc mine;
  int slot;
  bool known;
};

// The entries from tail to head, each released once.
void Release(uint8_t* ring, int32_t* head, int32_t* tail) {
  Returned batch[kReleaseBatch];
  for (;;) {
    // Either index may be the consumer's to write: taken modulo the ring, so
    // one beyond it cannot keep the walk from ever meeting it.
    const int32_t from = int32_t(uint32_t(Load(tail)) % kRing), to = int32_t(uint32_t(Load(head)) % kRing);
    if (from == to) return;
    int32_t n = 0;
    // A slot named twice in a batch is ours once, as it is when each entry
    // clears its slot before the next is looked at.
    uint32_t claimed[PKTFILUSER_RING_ENTRIES / 32] = {};
    {
      std::lock_guard<std::mutex> g(g_mu);
      for (int32_t i = from; i != to && n < kReleaseBatch; i = Next(i), ++n) {
        PktfilUserPktDesc back;
        std::memcpy(&back, Entry(ring, i), sizeof back);
        Returned& r = batch[n];
        r.slot = back.slot;
        r.known = r.slot >= 0 && r.slot < int(kRing) && (bitmap[r.slot / 32] & (1u << (31 - r.slot % 32))) &&
                  !(claimed[r.slot / 32] & (1u << (31 - r.slot % 32)));
        if (r.known) {
          bitmap_set(claimed, r.slot);
          r.mine = g_posted[r.slot];
          r.mine.action = back.action;  // the consumer's verdict
        }
      }
    }
    for (int32_t k = 0; k < n; ++k) {
      Returned& r = batch[k];
      // Its filter went while the packet was out: the ring is its last owner.
      if (r.known && ReleasePkt(&r.mine) == -1) PktFree(r.mine.packet, pktfiluser::kFreedRefused);
      if (!r.known) error_log("libpktfiluser: descriptor of slot %d is not ours", r.slot);
    }
    std::lock_guard<std::mutex> g(g_mu);
    for (int32_t k = 0; k < n; ++k)
      if (batch[k].known) bitmap_unset(bitmap, batch[k].slot);
    Store(tail, int32_t((uint32_t(from) + uint32_t(n)) % kRing));
  }
}

}  // namespace

extern "C" {

// The service runs as the producer unless a consumer says otherwise.
uint8_t is_producer = 1, producer_connected = 0, consumer_connected = 0;
int shm_id = -1;
void* shared_memory_base = nullptr;
int32_t *rxhead = nullptr, *rxtail = nullptr, *txhead = nullptr, *txtail = nullptr;
uint8_t *rx_ring_base = nullptr, *tx_ring_base = nullptr, *pkt_base = nullptr;
uint64_t total_mem_size = 0;
int proj_id = PKTFILUSER_PROJ_ID;
char unixd_socket_path[PKTFILUSER_PATH_LEN] = "/usr/lib/talvor/libpktfiluser";
char shared_mem_path[PKTFILUSER_PATH_LEN] = "/usr/lib/talvor/";
uint32_t bitmap[PKTFILUSER_RING_ENTRIES / 32];

int bitmap_get_free(const uint32_t* map, int lo, int hi) {
  for (int w = lo / 32; w < hi / 32; ++w) {
    if (map[w] == 0xFFFFFFFFu) continue;
    for (int b = 0; b < 32; ++b)
      if (!(map[w] & (1u << (31 - b)))) return 32 * w + b;
  }
  return -1;
}
void bitmap_set(uint32_t* map, int slot) { map[slot / 32] |= 1u << (31 - slot % 32); }
void bitmap_unset(uint32_t* map, int slot) { map[slot / 32] &= ~(1u << (31 - slot % 32)); }

uint64_t CalculateSharedMemorySize(void) { return kAreaAt + kAreaSize; }

int SetUpSharedMemory(void) {
  const key_t key = ftok(shared_mem_path, proj_id);
  if (key == -1) {
    error_log("libpktfiluser: ftok error %d", errno);
    return -1;
  }
  total_mem_size = CalculateSharedMemorySize();
  int id = shmget(key, total_mem_size, 0666);
  if (id == -1 && is_producer) id = shmget(key, total_mem_size, IPC_CREAT | 0666);
  if (id == -1) {
    error_log("libpktfiluser: shmget error %d", errno);
    return -1;
  }
  void* base = shmat(id, nullptr, 0);
  if (base == reinterpret_cast<void*>(-1)) return -1;
  shm_id = id;
  shared_memory_base = base;
  auto* b = static_cast<uint8_t*>(base);
  rxhead = reinterpret_cast<int32_t*>(b + kRxHeadAt);
  rxtail = reinterpret_cast<int32_t*>(b + kRxTailAt);
  txhead = reinterpret_cast<int32_t*>(b + kTxHeadAt);
  txtail = reinterpret_cast<int32_t*>(b + kTxTailAt);
  for (int32_t* i : {rxhead, rxtail, txhead, txtail}) Store(i, 0);
  rx_ring_base = b + kRxRingAt;
  tx_ring_base = b + kTxRingAt;
  pkt_base = b + kAreaAt;
  return 0;
}

int CopyPktToSharedMemory(PktfilUserPktDesc* d) {
  std::lock_guard<std::mutex> g(g_mu);
  if (Full(rxhead, rxtail)) return -1;
  const uint32_t n = Pktfil_GetPktLen(d->packet);
  if (n > kMaxFrame) {
    error_log("libpktfiluser: packet len is greater than 65k");
    return -1;
  }
  const SlotClass* c = ClassOf(n);
  const int slot = bitmap_get_free(bitmap, c->first, c->end);
  if (slot < 0) return -1;
  const uint64_t offset = c->offset + uint64_t(c->size) * uint32_t(slot - c->first);
  if (n != 0 && CopyPacketData(pkt_base + offset, d->packet, 0, n) != PKTFIL_OK) return -1;
  d->slot = slot;
  d->base = reinterpret_cast<uint64_t>(pkt_base);
  d->offset = int32_t(offset);
  d->length = n;
  g_posted[slot] = *d;
  std::memcpy(Entry(rx_ring_base, Load(rxhead)), d, sizeof *d);
  Store(rxhead, Next(Load(rxhead)));
  bitmap_set(bitmap, slot);
  return 0;
}

int GetPacket(PktfilUserPktDesc* d) {
  if (!__atomic_load_n(&producer_connected, __ATOMIC_ACQUIRE)) return -1;
  std::lock_guard<std::mutex> g(g_mu);
  if (Load(rxtail) == Load(rxhead)) return -1;
  std::memcpy(d, Entry(rx_ring_base, Load(rxtail)), sizeof *d);
  d->base = reinterpret_cast<uint64_t>(pkt_base);
  Store(rxtail, Next(Load(rxtail)));
  return 0;
}

int UpdateSharedMemory(PktfilUserPktDesc* d) {
  std::lock_guard<std::mutex> g(g_mu);
  if (Full(txhead, txtail)) return -1;
  std::memcpy(Entry(tx_ring_base, Load(txhead)), d, sizeof *d);
  Store(txhead, Next(Load(txhead)));
  return 0;
}

void ReleaseRxRing(void) { Release(rx_ring_base, rxhead, rxtail); }
void ReleaseTxRing(void) { Release(tx_ring_base, txhead, txtail); }
void ReleaseAllPackets(void) {
  ReleaseRxRing();
  ReleaseTxRing();
}

int ForwardToConsumer(const PktfilUserPktDesc* d) { return (d->userServices & pktfiluser::kPassOn) != 0; }

int DoneWithPkt(PktfilUserPktDesc* d) {
  if (is_producer) {
    if (ForwardToConsumer(d) && __atomic_load_n(&consumer_connected, __ATOMIC_ACQUIRE)) {
      if (CopyPktToSharedMemory(d) == -1) {
        PktFree(d->packet, pktfiluser::kFreedForwardFailed);
        return -1;
      }
      return 0;
    }
    ReleasePkt(d);
    return 0;
  }
  const int rc = !__atomic_load_n(&producer_connected, __ATOMIC_ACQUIRE) || UpdateSharedMemory(d) != 0 ? -1 : 0;
  const int32_t one = 1;
  if (write(connect_fd, &one, sizeof one) != ssize_t(sizeof one)) {
    error_log("libpktfiluser: Unable to write to socket");
    HandleProducerDisconnect();
  }
  return rc;
}

}  // extern "C"
