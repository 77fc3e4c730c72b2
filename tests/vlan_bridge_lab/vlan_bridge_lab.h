// The VLAN-100 bridge on the two-host road (tests/l2_road): each hxkhost
// also runs the router module with its switch connection, and by device
// commands both hosts bridge the logical switch (VNI 5001) to VLAN 100 of
// the underlay, one cluster of the two hosts with HA over BFD on. The BFD
// sessions and the bridged frames cross br-underlay tagged with VLAN 100,
// which the uplinks add and strip (offload).
//
// The VLAN peer: a namespace whose eth0's other end, "vp0" in the underlay
// namespace, is the access side of a user-space tagger; its trunk side "vt0"
// is paired with "vt1" on br-underlay. Root only, else skipped.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "tests/l2_road/road.h"

namespace vbridge {

using l2road::RoadHost;

constexpr uint16_t kVlan = 100;
constexpr char kCluster[] = "cl-vlan100";
constexpr char kBridge[] = "br-vlan100";
constexpr char kPeerIp[] = "192.168.50.100";
constexpr char kPeerMac[] = "02:00:00:64:00:01";
// The underlay's end of the tagger's trunk side, where the VLAN is seen.
constexpr char kTrunkPort[] = "vt1";

class VlanBridgeLab {
 public:
  explicit VlanBridgeLab(const std::string& tag);
  // Root, taps and the tools the lab runs; else *why says what is missing.
  static bool Runnable(std::string* why);
  // The road up (the VMs reaching each other over the overlay), the VLAN
  // peer behind its tagger, and each host's router connection plumbed;
  // *made tells whether namespaces exist.
  bool Make(bool* made, std::string* why);
  // On each host by device commands: the cluster with both nodes, the
  // local transport node, the BFD port and the bridge endpoint with HA on.
  bool Bridge(std::string* why);
  // The endpoint's last HA change on `h` ("Init to Wait_Active"; "" before
  // any) and whether its bridge forwards (Active).
  static std::string HaState(const RoadHost& h);
  static bool Forwarding(const RoadHost& h);
  // Whether `h`'s cluster sees its BFD sessions Up (a Down-to-Up change
  // sends the chosen host through Wait_Active again).
  static bool SessionsUp(const RoadHost& h);
  // The one host whose bridge forwards while the other's does not; null
  // otherwise.
  RoadHost* Active();
  // The bridge's endpoints, BFD port and router connections gone, then the
  // road and the tagger.
  bool Finish(std::string* why);
  // Each host's bridge state, dump and log tail, for failure messages.
  std::string Dumps();

  // ping from the VLAN peer: whether every echo came back.
  bool PeerPing(const std::string& to, int count = 3) const;
  std::string PeerPingText(const std::string& to) const;

  l2road::Road road_;
  std::vector<RoadHost>& hosts_ = road_.hosts;
  std::unique_ptr<ozn::testing::NetNamespace> peer_;
  std::unique_ptr<ozn::testing::Subprocess> tagger_;

 private:
  bool MakePeer(std::string* why);
  bool Plumb(RoadHost& h, std::string* why);
  bool BridgeHost(RoadHost& h, std::string* why);
  bool Unplumb(RoadHost& h, std::string* why);
  bool bridged_ = false;
};

class VlanBridgeLabTest : public ::testing::Test, public VlanBridgeLab {
 protected:
  VlanBridgeLabTest() : VlanBridgeLab("vb") {}
  void SetUp() override;
  void TearDown() override;
};

}  // namespace vbridge
