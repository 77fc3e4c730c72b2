// nftables on a namespace's own stack, the peer several benches measure the
// engine beside: a veth pair in a namespace the bench makes, a raw socket
// that sends IPv4 packets out of it and a packet socket that hands frames
// to it as arriving ones (root only).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/testing/netns.h"
#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"

namespace lumo::testing {

// v0 (192.0.2.2/24) and v1 up; 192.0.2.1 a neighbour at 02:00:00:00:00:01.
struct NftLab {
  std::unique_ptr<ozn::testing::NetNamespace> ns;
  ozn::testing::TempDir dir{"lumo-bench-nft"};
  int fd = -1;  // the raw socket, made inside the namespace and bound to it
  ~NftLab();
  bool Run(const std::vector<std::string>& argv);
  bool Open(std::string* why, const char* tag = "lbnft");
  // The text as the namespace's whole ruleset (nft -f).
  bool LoadRuleset(const std::string& name, const std::string& text);
};

// An NftLab of its own each Open, so the tracking table starts empty, with
// 198.18.0.0/15 routed out of v0 and a packet socket on v1 whose frames
// arrive at v0.
struct ConntrackLab {
  std::unique_ptr<NftLab> lab;
  int inject = -1;
  uint8_t v0mac[6] = {};
  ~ConntrackLab() { Close(); }
  void Close();
  bool Open(std::string* why);
};

// An IPv4 packet out of the lab's raw socket, to its own destination.
bool SendIp(NftLab* lab, const Bytes& ip_packet);

}  // namespace lumo::testing
