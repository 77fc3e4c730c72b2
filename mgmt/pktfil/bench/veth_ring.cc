// Frames of a local ether type sent on one end of the veth and read, a block
// at a time, from the other end's TPACKET_V3 ring.
#include "mgmt/pktfil/bench/veth_ring.h"

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace pktfil::bench {
namespace {

constexpr uint16_t kEtherType = 0x88b5;  // local experimental: nothing else sends it
constexpr char kSendEnd[] = "rr0", kReadEnd[] = "rr1";
// Small blocks, so a block retires while the window still lets frames flow.
constexpr uint32_t kBlockSize = 1u << 15, kBlocks = 256, kSlotSize = 256;
constexpr uint32_t kBlockTimeoutMs = 1;
constexpr int kQuietMs = 2000;  // no block in that long: the rest is lost

bool Bind(int fd, const char* dev, uint16_t protocol, std::string* why) {
  sockaddr_ll a{};
  a.sll_family = AF_PACKET;
  a.sll_protocol = htons(protocol);
  a.sll_ifindex = int(if_nametoindex(dev));
  if (a.sll_ifindex != 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  *why = std::string("binding to ") + dev + ": " + std::strerror(errno);
  return false;
}

}  // namespace

std::unique_ptr<VethRing> VethRing::Create(uint32_t frameLen, std::string* why) {
  std::unique_ptr<VethRing> v(new VethRing);
  v->frameLen_ = frameLen;
  v->ns_ = ozn::testing::NetNamespace::Create("pktring", why);
  if (!v->ns_) return nullptr;
  if (!v->ns_->Ip({"link", "add", kSendEnd, "type", "veth", "peer", "name", kReadEnd}) ||
      !v->ns_->Ip({"link", "set", kSendEnd, "up"}) || !v->ns_->Ip({"link", "set", kReadEnd, "up"})) {
    *why = "the veth pair could not be made";
    return nullptr;
  }
  std::string inside;
  if (!v->ns_->RunInside([&] { v->Open(&inside); }, why)) return nullptr;
  if (!inside.empty()) {
    *why = inside;
    return nullptr;
  }
  return v;
}

bool VethRing::Open(std::string* why) {
  rx_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEtherType));
  tx_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (rx_ < 0 || tx_ < 0) {
    *why = std::string("packet socket: ") + std::strerror(errno);
    return false;
  }
  int version = TPACKET_V3;
  tpacket_req3 req{};
  req.tp_block_size = kBlockSize;
  req.tp_block_nr = kBlocks;
  req.tp_frame_size = kSlotSize;
  req.tp_frame_nr = kBlockSize / kSlotSize * kBlocks;
  req.tp_retire_blk_tov = kBlockTimeoutMs;
  if (setsockopt(rx_, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0 ||
      setsockopt(rx_, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) {
    *why = std::string("TPACKET_V3 ring: ") + std::strerror(errno);
    return false;
  }
  ringBytes_ = size_t(kBlockSize) * kBlocks;
  void* m = mmap(nullptr, ringBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, rx_, 0);
  if (m == MAP_FAILED) {
    *why = std::string("mapping the ring: ") + std::strerror(errno);
    return false;
  }
  ring_ = static_cast<uint8_t*>(m);
  return Bind(rx_, kReadEnd, kEtherType, why) && Bind(tx_, kSendEnd, 0, why);
}

VethRing::~VethRing() {
  if (ring_ != nullptr) munmap(ring_, ringBytes_);
  if (rx_ >= 0) close(rx_);
  if (tx_ >= 0) close(tx_);
}

// Our frames in the blocks that retired, each block given back; *seen
// grows as they are read.
uint64_t VethRing::Drain(uint64_t frames, uint64_t* seen) {
  auto* blocks = ring_;
  while (*seen < frames) {
    auto* b = reinterpret_cast<tpacket_block_desc*>(blocks + size_t(block_) * kBlockSize);
    if (!(__atomic_load_n(&b->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) {
      pollfd p{rx_, POLLIN | POLLERR, 0};
      if (poll(&p, 1, kQuietMs) <= 0) break;
      continue;
    }
    const uint32_t n = b->hdr.bh1.num_pkts;
    auto* h = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<uint8_t*>(b) + b->hdr.bh1.offset_to_first_pkt);
    uint64_t ours = 0;
    for (uint32_t i = 0; i < n; ++i) {
      ours += h->tp_snaplen == frameLen_;
      h = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<uint8_t*>(h) + h->tp_next_offset);
    }
    __atomic_store_n(seen, *seen + ours, __ATOMIC_RELEASE);
    __atomic_store_n(&b->hdr.bh1.block_status, uint32_t(TP_STATUS_KERNEL), __ATOMIC_RELEASE);
    block_ = (block_ + 1) % kBlocks;
  }
  return *seen;
}

double VethRing::Round(uint64_t frames, uint64_t window) {
  std::vector<uint8_t> frame(frameLen_, 0);
  std::memset(frame.data(), 0xff, ETH_ALEN);
  frame[6] = 0x02;  // a local source address
  const uint16_t type = htons(kEtherType);
  std::memcpy(frame.data() + 2 * ETH_ALEN, &type, sizeof type);

  uint64_t seen = 0;
  std::atomic<bool> over{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    Drain(frames, &seen);
    over = true;
  });
  for (uint64_t sent = 0; sent < frames && !over;) {
    if (sent - __atomic_load_n(&seen, __ATOMIC_ACQUIRE) >= window) {
      std::this_thread::yield();
      continue;
    }
    if (send(tx_, frame.data(), frame.size(), 0) == ssize_t(frame.size())) ++sent;
    else if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) break;
  }
  reader.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seen >= frames ? s : -1;
}

}  // namespace pktfil::bench
