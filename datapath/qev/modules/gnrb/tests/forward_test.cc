// The router's packet path on a real switch: frames given to the router
// port's output chain reach its terminal element, are routed between two
// VLAN LIFs, and what the router sends comes out of the VM ports, where
// tshark reads it.
#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "gnr_flcache.h"
#include "gnr_pkt.h"
#include "gnrb_dissect.h"
#include "gnrb_forward_fixture.h"
#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "ozn_gnr_common.h"

namespace gnrbtest {
namespace {

TEST_F(ForwardTest, RoutesAcrossLifsOnceTheNextHopAnswersArp) {
  inst_->tun.maxArpHoldPkts = 2;
  // Three packets for an unknown neighbour: one broadcast request, the
  // third packet replaces the oldest held one.
  for (uint8_t ttl : {64, 63, 62}) {
    Ip4 h;
    h.ttl = ttl;
    ToRouter(Frame(h), kVlan1);
  }
  std::vector<Bytes> req;
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : AllFromRouter()) req.push_back(f);
    return !req.empty();
  }));
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(Dissect(req, {"eth.dst", "arp.opcode", "arp.src.hw_mac", "arp.src.proto_ipv4", "arp.dst.hw_mac",
                          "arp.dst.proto_ipv4"}),
            "ff:ff:ff:ff:ff:ff;1;02:50:56:56:44:52;10.0.2.1;00:00:00:00:00:00;10.0.2.7\n");
  EXPECT_EQ(inst_->heldPkts.load(), 2u);
  EXPECT_EQ(l2_->counter[kLifHoldDrop], 1u);

  // A reply claiming the router's own MAC resolves nothing.
  ToRouter(Arp(kArpOpReply, GNR_COMMON_VMAC, A("10.0.2.7"), GNR_COMMON_VMAC, A("10.0.2.1")), kVlan2, 1);
  EXPECT_TRUE(ArpState(l2_, "10.0.2.7") & kArpIncomplete);
  // The real one sends the two held packets on, TTL stepped once.
  ToRouter(Arp(kArpOpReply, kVm2Mac, A("10.0.2.7"), GNR_COMMON_VMAC, A("10.0.2.1")), kVlan2, 1);
  EXPECT_TRUE(ArpState(l2_, "10.0.2.7") & kArpValid);
  // Later packets go at once.
  ToRouter(Frame(Ip4{}), kVlan1);
  std::vector<Bytes> fwd;
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : FromRouter(1)) fwd.push_back(f);
    return fwd.size() >= 3;
  }));
  EXPECT_EQ(Dissect(fwd, {"eth.dst", "ip.src", "ip.dst", "ip.ttl", "ip.checksum.status"}),
            "00:50:56:00:00:02;10.0.1.5;10.0.2.7;62;1\n"
            "00:50:56:00:00:02;10.0.1.5;10.0.2.7;61;1\n"
            "00:50:56:00:00:02;10.0.1.5;10.0.2.7;63;1\n");
  EXPECT_EQ(inst_->heldPkts.load(), 0u);
}

TEST_F(ForwardTest, AnswersArpForItsAddressAndDefendsItAgainstProbes) {
  ToRouter(Arp(kArpOpRequest, kVm1Mac, A("10.0.1.5"), GNR_COMMON_VMAC, A("10.0.1.1")), kVlan1);
  // A probe (sender 0) for the address is answered by a gratuitous ARP.
  ToRouter(Arp(kArpOpRequest, kVm1Mac, 0, GNR_COMMON_VMAC, A("10.0.1.1")), kVlan1);
  // A request for another address is not the router's to answer.
  ToRouter(Arp(kArpOpRequest, kVm1Mac, A("10.0.1.5"), GNR_COMMON_VMAC, A("10.0.1.9")), kVlan1);
  std::vector<Bytes> got;
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : FromRouter(0)) got.push_back(f);
    return got.size() >= 2;
  }));
  EXPECT_EQ(Dissect(got, {"eth.dst", "arp.opcode", "arp.src.hw_mac", "arp.src.proto_ipv4", "arp.dst.proto_ipv4"}),
            "00:50:56:00:00:01;2;02:50:56:56:44:52;10.0.1.1;10.0.1.5\n"
            "ff:ff:ff:ff:ff:ff;1;02:50:56:56:44:52;10.0.1.1;10.0.1.1\n");
  EXPECT_EQ(l1_->counter[kLifArpReplyTx], 1u);
  EXPECT_EQ(l1_->counter[kLifGarp], 1u);
}

// Errors go back to the sender, which the router knows.
TEST_F(ForwardTest, IcmpErrorsGoOnlyWhereTheyMay) {
  StaticNeighbour(l1_, "10.0.1.5", kVm1Mac);
  StaticNeighbour(l2_, "10.0.2.7", kVm2Mac);
  struct Case {
    const char* name;
    Ip4 h;
    const char* want;  // tshark's line, empty: no error
  };
  auto with = [](auto f) {
    Ip4 h;
    f(h);
    return h;
  };
  const Case cases[] = {
      {"no route", with([](Ip4& h) { h.dst = A("172.16.0.1"); h.tos = 0xb8; }),
       "10.0.1.1;10.0.1.5;0x00;65;3;0;74;1;1\n"},
      {"ttl 1", with([](Ip4& h) { h.ttl = 1; }), "10.0.1.1;10.0.1.5;0x00;65;11;0;74;1;1\n"},
      {"echo with no route", with([](Ip4& h) { h.dst = A("172.16.0.1"); h.proto = kIpProtoIcmp; }),
       "10.0.1.1;10.0.1.5;0x00;65;3;0;74;1;1\n"},
      {"long, cut to 576", with([](Ip4& h) { h.dst = A("172.16.0.1"); h.payload = 1000; }),
       "10.0.1.1;10.0.1.5;0x00;65;3;0;576;1;1\n"},
      {"from loopback", with([](Ip4& h) { h.src = A("127.0.0.1"); h.dst = A("172.16.0.1"); }), ""},
      {"from 0.0.0.0", with([](Ip4& h) { h.src = A("0.0.0.0"); h.ttl = 1; }), ""},
      {"from multicast", with([](Ip4& h) { h.src = A("224.0.0.5"); h.dst = A("172.16.0.1"); }), ""},
      {"non-first fragment", with([](Ip4& h) { h.frag = 100; h.dst = A("172.16.0.1"); }), ""},
      {"about an error", with([](Ip4& h) { h.dst = A("172.16.0.1"); h.proto = kIpProtoIcmp; h.icmpType = 11; }),
       ""},
      {"about an unreachable",
       with([](Ip4& h) { h.ttl = 1; h.proto = kIpProtoIcmp; h.icmpType = 3; }), ""},
  };
  for (const Case& c : cases) {
    ToRouter(Frame(c.h), kVlan1);
    std::vector<Bytes> got;
    if (*c.want != '\0') {
      ASSERT_TRUE(Eventually([&] {
        for (auto& f : FromRouter(0)) got.push_back(f);
        return !got.empty();
      })) << c.name;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = FromRouter(0);
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(Dissect(got, {"ip.src", "ip.dst", "ip.dsfield", "ip.ttl", "icmp.type", "icmp.code", "ip.len",
                            "ip.checksum.status", "icmp.checksum.status"}),
              c.want)
        << c.name;
  }
  EXPECT_TRUE(FromRouter(1).empty()) << "nothing was forwarded";
}

// A neighbour that never answers: three requests a second apart, then the
// held packet is answered with host unreachable.
TEST_F(ForwardTest, AHeldPacketWhoseNeighbourNeverAnswersGetsHostUnreachable) {
  StaticNeighbour(l1_, "10.0.1.5", kVm1Mac);
  Ip4 h;
  h.dst = A("10.0.2.9");
  ToRouter(Frame(h), kVlan1);
  EXPECT_EQ(inst_->heldPkts.load(), 1u);
  std::vector<Bytes> got;
  for (int s = 0; s < 4; ++s) {
    Seconds(1);
    ASSERT_TRUE(Eventually([&] {
      for (auto& f : AllFromRouter()) got.push_back(f);
      return got.size() >= static_cast<size_t>(std::min(s + 2, 4));
    })) << "second " << s;
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(Dissect(got, {"eth.dst", "arp.dst.proto_ipv4", "ip.dst", "icmp.type", "icmp.code"}),
            "ff:ff:ff:ff:ff:ff;10.0.2.9;;;\n"
            "ff:ff:ff:ff:ff:ff;10.0.2.9;;;\n"
            "ff:ff:ff:ff:ff:ff;10.0.2.9;;;\n"
            "00:50:56:00:00:01;;10.0.1.5;3;1\n");
  EXPECT_EQ(inst_->heldPkts.load(), 0u);
  EXPECT_EQ(ArpState(l2_, "10.0.2.9"), 0u) << "the entry went";
}

TEST_F(ForwardTest, APacketForALifWithoutIOChainsIsCountedAndNotLost) {
  StaticNeighbour(l2_, "10.0.2.7", kVm2Mac);
  GnrDispatchQueue q{};
  ASSERT_EQ(GnrDispatchQueueInit(&q, 0), HXK_OK);
  GnrDisableConnection(conn_);
  EXPECT_EQ(conn_->terminal, nullptr);
  hxk_Pkt* p = nullptr;
  const Bytes f = Frame(Ip4{});
  ASSERT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
  std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
  GnrEtherOutputToQueue(p, l2_, &q, 0);
  EXPECT_EQ(conn_->txNoIOChains.load(), 1u);
  EXPECT_FALSE(hxk_PktListGetCount(q.pkts)) << "not on the run's queue, which would inject it";
  // The connection's dispatcher releases it.
  EXPECT_TRUE(Eventually([&] { return GnrDispatchQueueDrained(&conn_->txQueue); }));
  EXPECT_TRUE(FromRouter(1).empty());
  GnrDispatchQueueFree(&q);
}

// A gateway's next hop keeps the neighbour it resolved to, with a reference
// on it and on its LIF, until the next hop goes.
TEST_F(ForwardTest, AGatewayNextHopKeepsItsNeighbour) {
  StaticNeighbour(l2_, "10.0.2.10", kVm2Mac);
  const uint64_t lifRefs = l2_->refCount.load();
  auto route = [&](uint32_t op) {
    return GnrUpdateRoute(op, kRtGateway, A("192.168.9.0"), A("255.255.255.0"), A("10.0.2.10"), 1, nullptr, 0,
                          nullptr, nullptr);
  };
  ASSERT_EQ(route(kRouteOpAdd), HXK_OK);
  Ip4 h;
  h.dst = A("192.168.9.1");
  for (int i = 0; i < 2; ++i) ToRouter(Frame(h), kVlan1);
  ASSERT_EQ(Await(1, 2).size(), 2u);
  GnrReadLock(inst_->lock);
  const GnrNextHop* nh = GnrRouteLookup(A("192.168.9.1"), 32, inst_->routeTable)->slot[0].nh;
  GnrReadLock(l2_->arpLock);
  GnrArpEntry* e = GnrArpLookup(l2_, 0, A("10.0.2.10"));
  GnrReadUnlock(l2_->arpLock);
  EXPECT_EQ(nh->arp, e);
  GnrReadUnlock(inst_->lock);
  EXPECT_EQ(e->refCount.load(), 2u);
  EXPECT_EQ(l2_->refCount.load(), lifRefs + 1);

  // The neighbour learnt again is a new entry: the next packet routed moves
  // the next hop to it and drops the old one.
  GnrWriteLock(l2_->arpLock);
  GnrArpDeleteEntry(l2_, e);
  GnrWriteUnlock(l2_->arpLock);
  StaticNeighbour(l2_, "10.0.2.10", kVm2Mac);
  ToRouter(Frame(h), kVlan1);
  ASSERT_EQ(Await(1, 1).size(), 1u);
  GnrReadLock(inst_->lock);
  GnrReadLock(l2_->arpLock);
  e = GnrArpLookup(l2_, 0, A("10.0.2.10"));
  GnrReadUnlock(l2_->arpLock);
  EXPECT_EQ(nh->arp, e);
  GnrReadUnlock(inst_->lock);
  EXPECT_EQ(e->refCount.load(), 2u);
  EXPECT_EQ(l2_->refCount.load(), lifRefs + 1) << "the old neighbour's reference went with it";

  ASSERT_EQ(route(kRouteOpDelete), HXK_OK);
  EXPECT_EQ(e->refCount.load(), 1u) << "the table's own";
  EXPECT_EQ(l2_->refCount.load(), lifRefs);
}

// Four PCPUs forward through their own caches while the route moves from
// one next hop to another: a packet sent after a change never goes to the
// next hop before it.
TEST_F(ForwardTest, TheLookupCacheNeverSendsToAStaleNextHop) {
  // The destination's /24 leads to vm2; a /32 that comes and goes takes it
  // to vm1 instead, leaving the /24 the cache holds in place.
  StaticNeighbour(l2_, "10.0.2.10", kVm2Mac);
  StaticNeighbour(l1_, "10.0.1.10", kVm1Mac);
  const uint8_t* hopMac[2] = {kVm2Mac, kVm1Mac};
  ASSERT_EQ(GnrUpdateRoute(kRouteOpAdd, kRtGateway, A("192.168.9.0"), A("255.255.255.0"), A("10.0.2.10"), 1, nullptr,
                           0, nullptr, nullptr),
            HXK_OK);
  auto host32 = [&](uint32_t op) {
    return GnrUpdateRoute(op, kRtGateway, A("192.168.9.1"), A("255.255.255.255"), A("10.0.1.10"), 1, nullptr, 0,
                          nullptr, nullptr);
  };
  constexpr int kChanges = 6, kThreads = 4;
  constexpr uint32_t kTagAt = kEthHdrLen + kIpHdrLen + 8;
  // Odd while a change is under way; the route of 2k is hop k % 2.
  std::atomic<uint32_t> epoch{0};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> hits{0};
  std::mutex mu;
  std::set<uint32_t> overlapped;  // frames in flight across a change
  std::vector<std::thread> cpus;
  for (uint32_t c = 0; c < kThreads; ++c)
    cpus.emplace_back([&, c] {
      hxk::Host::Scope scope(host());
      hxk::SetThreadPCPU(c);
      for (uint32_t n = 0; !stop.load(); ++n) {
        Ip4 h;
        h.dst = A("192.168.9.1");
        Bytes f = Frame(h);
        const uint32_t before = epoch.load(), seq = c << 24 | n;
        std::memcpy(&f[kTagAt], &before, 4);
        std::memcpy(&f[kTagAt + 4], &seq, 4);
        ToRouter(f, kVlan1);
        if (epoch.load() != before) {
          std::lock_guard<std::mutex> l(mu);
          overlapped.insert(seq);
        }
      }
      GnrFLTable* t = GnrFLTableGet();
      if (t != nullptr) hits += t->ctr[kFLHits];
      GnrFLTablePut(t);
    });
  for (int e = 1; e <= kChanges; ++e) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    epoch.fetch_add(1);
    ASSERT_EQ(host32(e % 2 ? kRouteOpAdd : kRouteOpDelete), HXK_OK);
    epoch.fetch_add(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  stop.store(true);
  for (auto& t : cpus) t.join();
  int checked[kChanges + 1] = {};
  for (int vm = 0; vm < 2; ++vm)
    for (const Bytes& f : FromRouter(vm)) {
      const auto* ip = reinterpret_cast<const GnrIpHdr*>(&f[kEthHdrLen]);
      if (f.size() < kTagAt + 8 || ip->dst != A("192.168.9.1")) continue;
      uint32_t e = 0, seq = 0;
      std::memcpy(&e, &f[kTagAt], 4);
      std::memcpy(&seq, &f[kTagAt + 4], 4);
      if ((e & 1) || overlapped.count(seq)) continue;
      ASSERT_LE(e / 2, static_cast<uint32_t>(kChanges));
      checked[e / 2]++;
      ASSERT_EQ(std::memcmp(f.data(), hopMac[(e / 2) % 2], 6), 0) << "a packet of route " << e / 2
                                                                  << " went to the old hop";
    }
  for (int e = 0; e <= kChanges; ++e) EXPECT_GT(checked[e], 0) << e;
  EXPECT_GT(hits.load(), 0u) << "the cache was used";
}

// A run keeps its in-LIF's receive counts until the LIF changes or the run
// ends: frames of two networks interleaved in one list, twice over, leave
// each LIF with exactly its own counts.
TEST_F(ForwardTest, ARunsReceiveCountsLandOnEachLifExactly) {
  StaticNeighbour(l2_, "10.0.2.7", kVm2Mac);
  StaticNeighbour(l1_, "10.0.1.5", kVm1Mac);
  Ip4 toVm2, toVm1;
  toVm1.src = A("10.0.2.7");
  toVm1.dst = A("10.0.1.5");
  const Bytes up = Frame(toVm2), down = Frame(toVm1, GNR_COMMON_VMAC, kVm2Mac);
  const uint8_t kAll[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const Bytes bcast = Frame(toVm2, kAll);
  struct Sent {
    const Bytes* frame;
    uint16_t vlan;
    int vm;
  };
  const Sent run[] = {{&up, kVlan1, 0}, {&up, kVlan1, 0}, {&down, kVlan2, 1}, {&bcast, kVlan1, 0}, {&up, kVlan1, 0}};
  auto send = [&] {
    hxk_PktList list;
    hxk_PktListInit(&list);
    for (const Sent& one : run) {
      hxk_Pkt* p = nullptr;
      ASSERT_EQ(hxk_PktAlloc(static_cast<uint32_t>(one.frame->size()), &p), HXK_OK);
      std::memcpy(hxk_PktFrameMappedPointerGet(p), one.frame->data(), one.frame->size());
      hxk_PktVlanIDSet(p, one.vlan);
      hxk_PktSrcPortIDSet(p, vmPort_[one.vm]);
      hxk_PktListAppendPkt(&list, p);
    }
    hxk_PortOutput(conn_->portId, &list, 1);
  };
  const uint64_t len = up.size();
  struct Want {
    GnrLif* lif;
    uint64_t rx, bcast, ucast, ucastBytes, ipRx;
  };
  for (uint64_t round = 1; round <= 2; ++round) {
    send();
    ASSERT_EQ(Await(1, 3).size(), 3u);
    ASSERT_EQ(Await(0, 1).size(), 1u);
    for (const Want& w : {Want{l1_, 4, 1, 3, 3 * len, 4}, Want{l2_, 1, 0, 1, len, 1}}) {
      SCOPED_TRACE(w.lif->name);
      EXPECT_EQ(w.lif->counter[kLifRxPkts], round * w.rx);
      EXPECT_EQ(w.lif->counter[kLifRxBcastPkts], round * w.bcast);
      EXPECT_EQ(w.lif->counter[kLifRxMcastPkts], 0u);
      EXPECT_EQ(w.lif->counter[kLifRxUcastPkts], round * w.ucast);
      EXPECT_EQ(w.lif->counter[kLifRxUcastBytes], round * w.ucastBytes);
      EXPECT_EQ(w.lif->counter[kLifIpRx], round * w.ipRx);
    }
  }
}

// A receive run reads the clock once: the time it stamps on the in-LIF and
// on the cache entries it uses is the clock's at that run, so an entry in
// use stays fresh and one left alone ages out as the clock moves.
TEST_F(ForwardTest, ARunStampsTheClocksSecondsOnTheLifAndTheCache) {
  StaticNeighbour(l2_, "10.0.2.10", kVm2Mac);
  ASSERT_EQ(GnrUpdateRoute(kRouteOpAdd, kRtGateway, A("192.168.9.0"), A("255.255.255.0"), A("10.0.2.10"), 1, nullptr,
                           0, nullptr, nullptr),
            HXK_OK);
  auto counter = [](uint32_t c) {
    GnrFLTable* t = GnrFLTableGet();
    const uint64_t v = t != nullptr ? t->ctr[c] : 0;
    if (t != nullptr) GnrFLTablePut(t);
    return v;
  };
  // Served from the cache: no look-up missed (a stale entry is found, then
  // made again).
  struct {
    int advance;
    bool cached;
  } steps[] = {
      {0, false},   // the first packet makes the entry
      {30, true},   // used within the fresh time: stamped again
      {30, true},   // fresh from the last use, not from the first
      {51, false},  // left alone longer than the fresh time
  };
  Ip4 h;
  h.dst = A("192.168.9.1");
  for (const auto& s : steps) {
    Seconds(s.advance);
    const uint64_t misses = counter(kFLMisses);
    ToRouter(Frame(h), kVlan1);
    std::vector<Bytes> got = Await(1, 1);
    ASSERT_EQ(got.size(), 1u) << "after " << s.advance << " s";
    EXPECT_EQ(Dissect(got, {"eth.dst", "ip.dst", "ip.ttl"}), "00:50:56:00:00:02;192.168.9.1;63\n");
    EXPECT_EQ(counter(kFLMisses) == misses, s.cached) << "after " << s.advance << " s";
    EXPECT_EQ(l1_->lastRx.load(), GnrNowSec());
  }
}

// DJB2 in its XOR form, byte by byte, as the dump's bucket indices read.
uint32_t PlainBucket(const GnrFLKey& k) {
  const auto* b = reinterpret_cast<const uint8_t*>(k.w);
  uint32_t h = 5381;
  for (size_t i = 0; i < sizeof k.w; ++i) h = (h * 33) ^ b[i];
  return h & (kFLBuckets - 1);
}

GnrFLKey KeyOf(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  GnrFLKey k{};
  for (auto [at, v] : bytes) reinterpret_cast<uint8_t*>(k.w)[at] = v;
  return k;
}

TEST_F(ForwardTest, CacheBucketsAreTheByteWiseHashAndAHitMovesToTheRecentEnd) {
  std::vector<GnrFLKey> keys = {
      KeyOf({}),
      KeyOf({{0, 1}, {12, 10}, {13, 1}, {14, 2}, {15, 3}, {23, kFLKindV4}}),
      KeyOf({{0, 1}, {4, 2}, {8, 7}, {11, 1}, {12, 192}, {15, 9}, {23, kFLKindV4 | kFLKindPerLif}}),
      KeyOf({{0, 2}, {4, 0xfe}, {5, 0x80}, {19, 1}, {23, kFLKindV6}}),
      KeyOf({{7, 0xff}, {8, 0xff}, {16, 1}, {22, 1}}),
  };
  GnrFLKey ones;
  std::memset(&ones, 0xff, sizeof ones);
  keys.push_back(ones);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    GnrFLKey k{{rng(), rng(), rng()}};
    // Zero bytes at word ends and inside them.
    for (uint64_t& w : k.w) w &= rng() | rng();
    keys.push_back(k);
  }
  for (const GnrFLKey& k : keys) EXPECT_EQ(GnrFLBucketOf(k), PlainBucket(k)) << std::hex << k.w[0] << " " << k.w[1] << " " << k.w[2];

  // Three keys of one bucket, in least to most recently used order.
  std::vector<GnrFLKey> same;
  const uint32_t bucket = GnrFLBucketOf(KeyOf({{12, 1}}));
  for (uint32_t d = 0; same.size() < 3; ++d) {
    GnrFLKey k{};
    std::memcpy(reinterpret_cast<uint8_t*>(k.w) + 12, &d, 4);
    if (GnrFLBucketOf(k) == bucket) same.push_back(k);
  }
  GnrFLTable* t = GnrFLTableGet();
  ASSERT_NE(t, nullptr);
  std::vector<GnrFLEntry*> e;
  for (const GnrFLKey& k : same) {
    e.push_back(GnrFLEntryAlloc(t));
    ASSERT_NE(e.back(), nullptr);
    e.back()->key = k;
    ASSERT_EQ(GnrFLEntryAdd(t, e.back(), 0), HXK_OK);
  }
  auto order = [&] {
    std::vector<GnrFLEntry*> v;
    for (ozn_ListLink* l = t->bucket[bucket].next; l != &t->bucket[bucket]; l = l->next)
      v.push_back(reinterpret_cast<GnrFLEntry*>(reinterpret_cast<char*>(l) - offsetof(GnrFLEntry, link)));
    return v;
  };
  struct {
    int find;
    std::vector<int> after;
  } steps[] = {{0, {1, 2, 0}}, {0, {1, 2, 0}}, {2, {1, 0, 2}}, {1, {0, 2, 1}}};
  for (const auto& s : steps) {
    EXPECT_EQ(GnrFLEntryFind(t, same[s.find]), e[s.find]);
    std::vector<GnrFLEntry*> want;
    for (int i : s.after) want.push_back(e[i]);
    EXPECT_EQ(order(), want) << "after finding " << s.find;
  }
  for (GnrFLEntry* x : e) GnrFLEntryDelete(t, x);
  GnrFLTablePut(t);
}

TEST_F(ForwardTest, CacheEntriesAgeAcrossTheByteClockAndAFullTableRefuses) {
  struct {
    uint8_t stamp, now;
    bool fresh;
  } ages[] = {{250, 44, true}, {250, 45, false}, {10, 60, true}, {10, 61, false}, {60, 59, false}};
  for (const auto& a : ages) EXPECT_EQ(GnrFLFresh(a.stamp, a.now), a.fresh) << +a.stamp << " at " << +a.now;

  EXPECT_EQ(GnrFLSetMaxFLEntries(0), HXK_BAD_PARAM);
  ASSERT_EQ(GnrFLSetMaxFLEntries(1000), HXK_OK);
  EXPECT_EQ(GnrFLGetMaxFLEntries(), 1024u);
  GnrFLTable* t = GnrFLTableGet();
  ASSERT_NE(t, nullptr);
  std::vector<GnrFLEntry*> added;
  HXK_ReturnStatus st = HXK_OK;
  for (uint32_t i = 0; st == HXK_OK; ++i) {
    GnrFLEntry* e = GnrFLEntryAlloc(t);
    ASSERT_NE(e, nullptr);
    e->key.w[1] = i;
    st = GnrFLEntryAdd(t, e, 0);
    if (st == HXK_OK)
      added.push_back(e);
    else
      GnrFLEntryFree(t, e);
  }
  EXPECT_EQ(st, HXK_NO_RESOURCES);
  EXPECT_EQ(added.size(), 1024u);
  EXPECT_EQ(t->ctr[kFLRefusedFull], 1u);
  for (GnrFLEntry* e : added) GnrFLEntryDelete(t, e);
  EXPECT_EQ(t->count, 0u);
  GnrFLTablePut(t);
  GnrFLSetMaxFLEntries(8192);
}

}  // namespace
}  // namespace gnrbtest
