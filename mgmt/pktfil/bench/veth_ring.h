// The peer of the ring-device rate: a TPACKET_V3 ring on one end of a veth
// pair in a namespace of its own, reading the frames a raw socket sends into
// the other end (root only).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/testing/netns.h"

namespace pktfil::bench {

class VethRing {
 public:
  // Null, with the reason in *why, where namespaces cannot be made.
  static std::unique_ptr<VethRing> Create(uint32_t frameLen, std::string* why);
  ~VethRing();
  VethRing(const VethRing&) = delete;
  VethRing& operator=(const VethRing&) = delete;

  // Seconds from the first frame sent to the last one read, at most `window`
  // sent and not yet read; negative when not all of them came.
  double Round(uint64_t frames, uint64_t window);

 private:
  VethRing() = default;
  bool Open(std::string* why);
  uint64_t Drain(uint64_t frames, uint64_t* seen);

  std::unique_ptr<ozn::testing::NetNamespace> ns_;
  uint32_t frameLen_ = 0;
  int rx_ = -1, tx_ = -1;
  uint8_t* ring_ = nullptr;
  size_t ringBytes_ = 0;
  uint32_t block_ = 0;  // the next block to read
};

}  // namespace pktfil::bench
