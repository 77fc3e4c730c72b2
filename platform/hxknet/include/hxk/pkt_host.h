// Host-side view of packets: accounting, debug mode and frame helpers for
// back ends and tests. Modules use only hxk/pkt.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "hxk/pkt.h"

namespace hxk::net {

// A count of live objects that changes with every packet made or let go:
// each thread keeps its own share, added up when the count is read.
class LiveCount {
 public:
  explicit LiveCount(uint32_t slot) : slot_(slot) {}
  int64_t load() const;
  // The shares of threads that ended (and changes made while a thread's
  // own share was gone at its exit).
  std::atomic<int64_t> retired{0};

 private:
  uint32_t slot_;
};

// Live objects of every packet in the process. Tests expect zero after each
// case; the debug checks count instead of aborting so tests can see them.
struct PacketStats {
  LiveCount live_packets{0};
  LiveCount live_buffers{1};
  std::atomic<int64_t> shared_write_faults{0};  // a shared buffer changed
  std::atomic<int64_t> list_faults{0};          // a packet on two lists, ...
  std::atomic<int64_t> use_after_release{0};
};
PacketStats& Stats();

// Debug mode: shared buffers are hashed when they become shared and checked
// whenever a holder lets go; released packets are poisoned.
void SetDebugMode(bool on);
bool DebugMode();

// A packet whose frame holds `bytes`, mapped only up to `mapped` bytes (the
// rest in further segments of `segment` bytes each); 0 maps everything.
hxk_Pkt* PacketFromBytes(std::span<const uint8_t> bytes, uint32_t mapped = 0,
                         uint32_t headroom = HXK_PKT_DEFAULT_HEADROOM, uint32_t segment = 0);
std::vector<uint8_t> PacketBytes(const hxk_Pkt* pkt);

// What a NIC does before frames leave: segments large TCP packets and fills
// in the checksums still asked for. The list keeps its order.
void CompleteOffloads(hxk_PktList* list);

// Packet capture at the platform's points (hxk_PktCap*): off until started.
struct CapturedFrame {
  uint32_t point;
  std::string name;
  uint64_t value;
  std::vector<uint8_t> bytes;
};
void StartCapture(uint32_t maxFrames = 4096);
void StopCapture();
std::vector<CapturedFrame> TakeCaptured();
// A classic pcap file (Ethernet link type) of the frames' bytes.
bool WritePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& frames);

}  // namespace hxk::net
