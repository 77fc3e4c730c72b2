// What the overlay's bench programs share: one network on a host of its own
// with one learnt remote destination behind a remote VTEP, and the module's
// calls outside the datapath code they run, stood in for (overlay_bench.cc).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "gnl2_int.h"
#include "platform/hxk/host.h"

namespace gnl2bench {

using Bytes = std::vector<uint8_t>;
inline constexpr uint8_t kLocalMac[6] = {0x02, 0, 0, 0, 0, 0x0a};
inline constexpr uint8_t kRemoteMac[6] = {0x02, 0, 0, 0, 0, 0x0b};

// A 64-byte UDP frame of a VM towards the remote destination.
Bytes InnerFrame();

class Overlay {
 public:
  // `modules` are loaded into the host before the network is made.
  explicit Overlay(std::initializer_list<const char*> modules = {});
  ~Overlay();
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // The remote end's encapsulation of `p` in place.
  bool EncapFromRemote(hxk_Pkt* p, uint32_t type = GNL2_ENCAP_VXLAN);
  // Ours towards the remote end, the translation cached or not.
  bool Encap(hxk_Pkt* p, bool cached);
  bool Decap(hxk_Pkt* p, uint32_t type = GNL2_ENCAP_VXLAN);
  hxk::Host& host() { return host_; }
  GNL2_Network* network() { return &net_; }
  GNL2_Hxknic* hxknic() { return &local_; }

 private:
  hxk::Host host_;
  hxk::Host::Scope scope_;
  GNL2_Instance instance_{};
  GNL2_Network net_{};
  GNL2_Hxknic local_{}, remote_{};
  GNL2_VTEPXlate toLocal_{}, toRemote_{}, alt_{};
  GNL2_LearnCache learn_{};
};

}  // namespace gnl2bench
