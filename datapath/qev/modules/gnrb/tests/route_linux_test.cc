// The route table against Linux's: the same 100,000 random prefixes with
// one to three gateways loaded into an instance and, by `ip -batch`, into a
// namespace; 10,000 random addresses looked up in both give the same prefix
// and the same next-hop set, before and after half the routes go.
#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "gnrb_tables_fixture.h"

namespace gnrbtest {
namespace {

// Drives two route tables from one seeded, ordered map, so a failing run repeats with the same
// routes and addresses. The fixture first gives both sides the same on-link subnet, without which
// no gateway would resolve. The test then loads the instance call by call while collecting the
// text for one Linux batch. Compare pairs Linux's answer lines with its addresses by position and
// reduces both sides to a Match, whose text form is what makes them comparable.
constexpr int kRoutes = 100000;
constexpr int kLookups = 10000;
constexpr uint32_t kLan = 0x0a010000;  // 10.1.0.0/16, the LIF's subnet

std::string Text(uint32_t hostAddr) {
  in_addr a{htonl(hostAddr)};
  // inet_ntoa reuses one static buffer; returning a std::string copies it before the next call
  // overwrites it.
  return inet_ntoa(a);
}

// Linux's way of naming a matched prefix.
std::string PrefixText(uint32_t hostAddr, uint32_t len) {
  if (len == 0) return "default";
  return len == 32 ? Text(hostAddr) : Text(hostAddr) + "/" + std::to_string(len);
}

// Gateways are a set, so the order in which either side lists its next hops does not matter.
struct Match {
  std::string prefix;
  std::set<std::string> gateways;
  bool operator==(const Match& o) const { return prefix == o.prefix && gateways == o.gateways; }
};

// Every "key":"value" of one line of `ip -j` output.
std::vector<std::string> Values(const std::string& line, const std::string& key) {
  std::vector<std::string> out;
  const std::string tag = "\"" + key + "\":\"";
  for (size_t at = line.find(tag); at != std::string::npos; at = line.find(tag, at)) {
    // Moving past the tag to the value's start keeps the next search from finding the same tag
    // again, so a multipath line yields each of its gateways.
    at += tag.size();
    out.push_back(line.substr(at, line.find('"', at) - at));
  }
  return out;
}

class RouteLinuxTest : public GnrTablesTest {
 protected:
  void SetUp() override {
    GnrTablesTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it has to be checked
    // here.
    if (HasFatalFailure()) return;
    std::string why;
    ns_ = ozn::testing::NetNamespace::Create("gnrrt", &why);
    if (!ns_) GTEST_SKIP() << why;
    ASSERT_TRUE(ns_->Ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
    ASSERT_TRUE(ns_->Ip({"addr", "add", "10.1.0.1/16", "dev", "v0"}));
    ASSERT_TRUE(ns_->Ip({"link", "set", "v1", "up"}));
    ASSERT_TRUE(ns_->Ip({"link", "set", "v0", "up"}));
    ASSERT_EQ(Create(1, "r1"), HXK_OK);
    inst_ = Find(1);
    GnrLif* lif = GnrAllocLif(Name("lan").text, 100, kLifTypeVlan);
    ASSERT_NE(lif, nullptr);
    GnrWriteLock(inst_->lock);
    inst_->lifCount.fetch_add(1);
    GnrAddLifToGnrInstance(lif, inst_);
    GnrWriteUnlock(inst_->lock);
    ASSERT_EQ(GnrUpdateRoute(kRouteOpAdd, kRtConnected | kRtInterface, htonl(kLan), GnrLenToMask(16), 0, 1, "lan", 3,
                             nullptr, nullptr),
              HXK_OK);
  }
  // Lines of commands run by one `ip -batch` in the namespace.
  std::string Batch(const std::string& commands, bool json) {
    // "-batch -" reads the commands from stdin, which spares a process per route. Without -force,
    // ip stops at the first command that fails.
    std::vector<std::string> argv = {"ip", "-n", ns_->name()};
    if (json) argv.push_back("-j");
    argv.insert(argv.end(), {"-batch", "-"});
    ozn::testing::ProcessOptions o;
    o.stdin_data = commands;
    o.timeout = std::chrono::seconds(300);
    auto r = ozn::testing::RunProcess(argv, o);
    EXPECT_TRUE(r.ok()) << r.Describe();
    return r.out;
  }
  Match Ours(uint32_t addr) {
    // The read lock is held until the prefix and gateways are copied into strings, so the result
    // does not depend on the entry afterwards.
    GnrReadLock(inst_->lock);
    GnrRouteEntry* rt = GnrRouteLookup(htonl(addr), 32, inst_->routeTable);
    Match m;
    if (rt != nullptr) {
      m.prefix = PrefixText(ntohl(rt->key.addr), rt->prefixLen);
      for (uint32_t i = 0; i < GnrRouteSlots(rt); ++i) m.gateways.insert(Text(ntohl(rt->slot[i].nh->address.addr)));
    }
    GnrReadUnlock(inst_->lock);
    return m;
  }
  void Compare(const std::vector<uint32_t>& addrs) {
    std::string cmds;
    // fibmatch makes Linux report the route that matched, with all its next hops, rather than the
    // one path chosen for the address.
    for (uint32_t a : addrs) cmds += "route get fibmatch " + Text(a) + "\n";
    std::istringstream out(Batch(cmds, true));
    std::string line;
    size_t i = 0, differ = 0;
    while (std::getline(out, line) && i < addrs.size()) {
      std::vector<std::string> dst = Values(line, "dst"), gws = Values(line, "gateway");
      Match theirs{dst.empty() ? "" : dst[0], std::set<std::string>(gws.begin(), gws.end())};
      Match ours = Ours(addrs[i]);
      // Only a mismatch reaches differ++, so every mismatch is counted but just the first five are
      // printed.
      if (!(ours == theirs) && differ++ < 5)
        ADD_FAILURE() << Text(addrs[i]) << ": ours " << ours.prefix << " (" << ours.gateways.size()
                      << " gateways), Linux " << theirs.prefix << " (" << theirs.gateways.size() << ")";
      ++i;
    }
    // Catches a batch that ended early, which would otherwise leave the remaining addresses
    // uncompared.
    EXPECT_EQ(i, addrs.size()) << "one answer per lookup";
    EXPECT_EQ(differ, 0u);
  }

  std::unique_ptr<ozn::testing::NetNamespace> ns_;
  GnrInstance* inst_ = nullptr;
};

// Outside 10/8, 127/8 and the multicast and reserved ranges.
uint32_t RandomAddress(std::mt19937& rng) {
  for (;;) {
    uint32_t a = rng();
    uint32_t first = a >> 24;
    if (first >= 11 && first <= 223 && first != 127) return a;
  }
}

TEST_F(RouteLinuxTest, SamePrefixAndNextHopsAsLinux) {
  std::mt19937 rng(2024);
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> routes;
  while (routes.size() < kRoutes) {
    // Lengths run from 8 to 32, so the mask keeps the whole first octet and no random prefix
    // covers the gateways' 10/8.
    uint32_t len = 8 + rng() % 25;
    uint32_t net = RandomAddress(rng) & ntohl(GnrLenToMask(len));
    if ((net >> 24) < 11) continue;
    std::vector<uint32_t>& gws = routes[{net, len}];
    // A non-empty list means this prefix was drawn before; a new one is filled below, so the map's
    // size counts finished routes.
    if (!gws.empty()) continue;
    // One in ten is multipath over a few gateways (Linux makes routes of
    // many distinct gateway sets slowly); the rest take one of 200.
    bool multipath = rng() % 10 == 0;
    uint32_t n = multipath ? 2 + rng() % 2 : 1;
    while (gws.size() < n) {
      uint32_t g = kLan | (multipath ? 2 + rng() % 8 : 2 + rng() % 200);
      if (std::find(gws.begin(), gws.end(), g) == gws.end()) gws.push_back(g);
    }
  }
  routes[{0, 0}] = {kLan | 254};
  std::string add;
  for (const auto& [key, gws] : routes) {
    // The instance takes one gateway per call and gathers them under the prefix, whereas Linux
    // gets all of them in a single command.
    for (uint32_t g : gws)
      ASSERT_EQ(GnrUpdateRoute(kRouteOpAdd, kRtGateway, htonl(key.first), GnrLenToMask(key.second), htonl(g), 1,
                               nullptr, 0, nullptr, nullptr),
                HXK_OK);
    add += "route add " + PrefixText(key.first, key.second);
    if (gws.size() == 1) {
      add += " via " + Text(gws[0]) + "\n";
    } else {
      for (uint32_t g : gws) add += " nexthop via " + Text(g);
      add += "\n";
    }
  }
  Batch(add, false);
  std::vector<uint32_t> addrs;
  for (int i = 0; i < kLookups; ++i) addrs.push_back(RandomAddress(rng));
  Compare(addrs);
  // Half of them go, the default route stays.
  std::string del;
  int n = 0;
  for (const auto& [key, gws] : routes) {
    // The default route is skipped before n advances, so n counts just the random routes: 0 goes,
    // 1 stays, 2 goes, 50,000 in all.
    if (key.second == 0 || n++ % 2) continue;
    ASSERT_EQ(GnrUpdateRoute(kRouteOpDelete, kRtGateway, htonl(key.first), GnrLenToMask(key.second), 0, 1, nullptr, 0,
                             nullptr, nullptr),
              HXK_OK);
    del += "route del " + PrefixText(key.first, key.second) + "\n";
  }
  Batch(del, false);
  // The same addresses again, so those whose route went must now fall back to a shorter prefix or
  // the default.
  Compare(addrs);
}

}  // namespace
}  // namespace gnrbtest
