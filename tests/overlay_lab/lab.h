// Our two overlay hosts on one underlay, shared by the lab's tests and its
// benchmark: hostA and hostB each run hxkhost with the overlay module, their
// uplinks veths on br-underlay, their tunnel endpoints taps in their own
// namespace, a VM on a tap of each bound to VNI 5001; the caller is each
// host's agent. Root only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "tests/overlay_lab/overlay_lab.h"
#include "gnl2_agent.h"

namespace ozn::lab {

// One host of ours, with the caller as its agent.
struct OverlayHost : ozn::testing::LabHost {
  gnl2test::Agent agent;
};

// A VTEP and the VM behind it, as the controller tells a host of them.
struct OverlayPeer {
  int n;
  std::string vtepMac, vmMac;
};

// The BFD state byte of each of a host's tunnel sessions, by remote address,
// read through the overlay device of the host under `root` (HXK_ROOT is set
// to it).
constexpr int kBfdDown = 0x40, kBfdUp = 0xc0;
std::map<std::string, int> BfdStates(const std::string& root);

class OverlayHosts {
 public:
  // `tag` prefixes the namespaces' tags ("ov" gives ovu, ova, ovb).
  explicit OverlayHosts(const std::string& tag) : tag_(tag) {}
  // The underlay and both hosts started, each host's VM port bound and its
  // agent in session; *made tells whether namespaces exist (what fails
  // after is a failure, not a reason to skip). Without `startFirst` hostA
  // gets its namespaces and uplink only, for a test that is hostA itself.
  bool Make(bool* made, std::string* why, bool startFirst = true);
  // Every peer but the host itself, as the controller would send them.
  bool Tables(OverlayHost& h, const std::vector<OverlayPeer>& peers, std::string* why);
  std::vector<OverlayPeer> Peers() const;
  void Stop();

  std::unique_ptr<ozn::testing::TempDir> files;
  std::unique_ptr<ozn::testing::Underlay> underlay;
  std::vector<OverlayHost> hosts;

 private:
  bool StartHost(OverlayHost& h, std::string* why);
  std::string tag_;
};

}  // namespace ozn::lab
