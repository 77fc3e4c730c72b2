// The firewall app's side of a firewall road (Road::Firewall): one section
// of layer-3 rules from a container holding vm1's address, written into
// both hosts' stores behind a barrier the firewall writes back as
// processed; and the VMs' TCP peers the rules are tried with. Shared by the
// firewall road and the exporter's firewall lab.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "tests/l2_road/road.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_realization.pb.h"

namespace l2road {

inline const v::UuidMsg kSection = Id(3000), kContainer = Id(3001), kBarrier = Id(3005);
inline constexpr const char* kVm1Filter = "vm1.eth0.talvor-sfw";

inline v::IpPrefixMsg Host(const std::string& ip) {
  v::IpPrefixMsg p;
  p.set_ipv4(Ipv4(ip));
  p.set_prefix_length(32);
  return p;
}

inline v::RuleSectionMsg Section() {
  v::RuleSectionMsg s;
  *s.mutable_id() = kSection;
  s.set_priority(10);
  s.set_version("1");
  return s;
}

inline v::ContainerMsg Container(const std::string& ip) {
  v::ContainerMsg c;
  *c.mutable_id() = kContainer;
  c.set_container_type(v::ContainerMsg::CONTAINER);
  *c.add_ip_address() = Host(ip);
  return c;
}

// TCP to `port` of `to` from the container, both ways, with `action`.
inline v::RuleMsg TcpRule(const v::UuidMsg& uuid, uint32_t id, uint32_t port, const std::string& to,
                          v::RuleAction action) {
  v::RuleMsg r;
  *r.mutable_uuid() = uuid;
  r.set_id(id);
  r.set_priority(id);
  *r.mutable_section_id() = kSection;
  r.set_type(v::RT_LAYER3);
  r.set_action(action);
  r.set_direction(v::RD_BOTH);
  v::ProtocolSpecMsg* tcp = r.add_protocol();
  tcp->set_ip_protocol(6);
  auto* range = tcp->mutable_dst_ports()->add_range();
  range->set_start(port);
  range->set_end(port);
  *r.mutable_from_address()->add_container() = kContainer;
  *r.mutable_to_address()->add_ip_address() = Host(to);
  return r;
}
inline v::RuleMsg Reject(const v::UuidMsg& uuid, uint32_t id, uint32_t port, const std::string& to) {
  return TcpRule(uuid, id, port, to, v::RA_REJECT);
}

// True once the firewall app configured the host's vm1 filter (after the
// count of such lines in its log was `before`).
inline bool Vm1FilterConfigured(const RoadHost& h, size_t before = 0,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const std::string line = std::string("Applied rule config to filter ") + kVm1Filter;
  return ozn::testing::Eventually([&] { return Count(h.AgentLog(), line) > before; }, timeout,
                                  std::chrono::milliseconds(100));
}

// The objects with barrier number `barrier` after them, into both stores;
// true once each host's firewall wrote that barrier back as processed.
inline bool ApplyRules(Road& road, const std::vector<const google::protobuf::Message*>& objects, bool erase,
                       uint64_t barrier, std::string* why) {
  v::BarrierMsg b;
  *b.mutable_id() = kBarrier;
  b.set_desired_state_version(barrier);
  for (RoadHost& h : road.hosts)
    if (!road.Write(h, objects, erase, why) || !road.Write(h, {&b}, false, why)) return false;
  for (RoadHost& h : road.hosts) {
    v::ProcessedBarrierMsg key, done;
    key.set_vertical_id(v::VERTICAL_ID_DFW);
    if (!ozn::testing::Eventually(
            [&] { return road.ReadObject(h, v::PROCESSED_BARRIER, key, &done) && done.barrier_num() == barrier; },
            std::chrono::seconds(30), std::chrono::milliseconds(20))) {
      *why = h.name + " wrote no processed barrier " + std::to_string(barrier) + ": " + done.DebugString();
      return false;
    }
  }
  return true;
}

// Accepts and closes every connection to the given ports until killed.
inline const char* const kListener =
    "import select, socket, sys\n"
    "ls = []\n"
    "for p in sys.argv[2:]:\n"
    "    s = socket.socket()\n"
    "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "    s.bind((sys.argv[1], int(p)))\n"
    "    s.listen(16)\n"
    "    ls.append(s)\n"
    "print('listening', flush=True)\n"
    "while True:\n"
    "    for s in select.select(ls, [], [])[0]:\n"
    "        s.accept()[0].close()\n";

// One connection within argv[3] seconds (5 unless given): "open",
// "refused" or "timeout", then the milliseconds it took.
inline const char* const kProbe =
    "import socket, sys, time\n"
    "s = socket.socket()\n"
    "s.settimeout(float(sys.argv[3]) if len(sys.argv) > 3 else 5)\n"
    "t = time.monotonic()\n"
    "try:\n"
    "    s.connect((sys.argv[1], int(sys.argv[2])))\n"
    "    r = 'open'\n"
    "except ConnectionRefusedError:\n"
    "    r = 'refused'\n"
    "except socket.timeout:\n"
    "    r = 'timeout'\n"
    "print(r, int((time.monotonic() - t) * 1000))\n";

}  // namespace l2road
