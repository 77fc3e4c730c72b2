// The SYN cache on the packet path: a client's SYN is kept, the server's
// SYN+ACK gets its headers back once for the ACK sent in the client's
// name, that ACK completes the handshake the server sees, and full
// buckets push out (and end) their oldest half-open connections.
#include <memory>

#include "engine_fixture.h"

namespace lumo::testing {
namespace {

uint32_t Be32(const uint32_t& v) { return pf_ntohl(v); }

class SynCacheTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .dir = PF_IN, .proto = 6, .keep_state = 1},
                    RuleDesc{.id = 2, .action = PF_DROP}}),
              0);
  }
  int Flood(pfioc_floodcfg c) { return pfioctl(kif(), nullptr, DIOCSETFLOODCFG, &c, 2, nullptr); }
  // The cache through its command: the TCP limit is its size.
  void Enable(int32_t buckets, int32_t depth, bool synack = true, bool report = true) {
    ASSERT_EQ(Flood({-1, -1, buckets * depth, -1, 1, buckets, synack, report, 0}), 0);
    ASSERT_EQ(kif()->syncache_buckets, uint32_t(buckets));
    ASSERT_EQ(kif()->syncache_depth, uint32_t(depth));
  }
  // Client 198.51.100.1:port towards the server 10.0.0.2:80 behind the filter.
  Bytes FromClient(uint16_t port, Tcp t) {
    t.sport = port;
    t.dport = 80;
    return TcpFrame(client_, t);
  }
  Bytes FromServer(uint16_t port, Tcp t) {
    t.sport = 80;
    t.dport = port;
    return TcpFrame(server_, t);
  }
  Verdict Syn(uint16_t port) { return Send(FromClient(port, {.seq = 1000, .flags = TH_SYN}), PF_IN); }
  uint32_t InUse() {
    uint32_t inuse;
    uint64_t purge, notfound;
    pf_syncache_get_totals(kif(), &inuse, &purge, &notfound);
    return inuse;
  }
  uint64_t Purged() {
    uint32_t inuse;
    uint64_t purge, notfound;
    pf_syncache_get_totals(kif(), &inuse, &purge, &notfound);
    return purge;
  }
  pf_state* Find(uint16_t port) {
    for (pf_state* s = kif()->state_list.first; s; s = kif()->state_list.next(s)) {
      if (s->ext.port == pf_htons(port)) return s;
    }
    return nullptr;
  }
  Ip client_{.src = "198.51.100.1", .dst = "10.0.0.2"};
  Ip server_{.src = "10.0.0.2", .dst = "198.51.100.1"};
};

TEST_F(SynCacheTest, TheServersSynAckGetsTheClientsHeadersOnce) {
  Enable(64, 8);
  Bytes syn = FromClient(40000, {.seq = 1000, .flags = TH_SYN, .options = Pad4(TimestampOpt(77, 0))});
  ASSERT_EQ(Send(syn, PF_IN).disposition, PF_DISP_PASS);
  pf_state* s = Find(40000);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->state_flags2 & PFSTATE2_SYNCACHE);
  EXPECT_EQ(InUse(), 1u);

  Bytes synack = FromServer(40000, {.seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK,
                                    .options = Pad4(TimestampOpt(9000, 77))});
  Verdict v = Send(synack, PF_OUT);
  ASSERT_EQ(v.disposition, PF_DISP_PASS);
  const auto& b = v.result.syncache;
  ASSERT_EQ(b.reply_flags, 2);
  EXPECT_EQ(b.af, PF_AF_INET);
  EXPECT_EQ(b.dir, PF_IN);
  ASSERT_EQ(b.ehlen, 14);
  ASSERT_EQ(b.iplen, 20);
  ASSERT_EQ(b.tcplen, 20);
  // The SYN as it came: its link, IP and fixed TCP headers, byte for byte.
  EXPECT_EQ(Bytes(b.eh, b.eh + 14), Bytes(syn.begin(), syn.begin() + 14));
  EXPECT_EQ(Bytes(b.ip, b.ip + 20), Bytes(syn.begin() + 14, syn.begin() + 34));
  EXPECT_EQ(Bytes(b.tcp, b.tcp + 20), Bytes(syn.begin() + 34, syn.begin() + 54));
  EXPECT_EQ(pf_ntohs(b.win), 65535);
  EXPECT_EQ(Be32(b.seq[0]), 1001u) << "the ACK's sequence: the SYN+ACK's acknowledgement";
  EXPECT_EQ(Be32(b.seq[1]), 5001u) << "the ACK's acknowledgement: the server's sequence + 1";
  EXPECT_EQ(Be32(b.seq[2]), 9000u);
  EXPECT_EQ(Be32(b.seq[3]), 77u);
  EXPECT_EQ(kif()->syncache_spoofed, 1u);

  // A retransmitted SYN+ACK still passes but hands nothing out again.
  Verdict again = Send(synack, PF_OUT);
  EXPECT_EQ(again.disposition, PF_DISP_PASS);
  EXPECT_EQ(again.result.syncache.reply_flags, 0);
  EXPECT_EQ(kif()->syncache_spoofed, 1u);

  // The ACK built from the block reaches the server and opens the
  // connection: the node goes, the server's data flows.
  Tcp ack{.seq = Be32(b.seq[0]), .ack = Be32(b.seq[1]), .flags = TH_ACK, .win = pf_ntohs(b.win)};
  ASSERT_EQ(Send(FromClient(40000, ack), PF_IN).disposition, PF_DISP_PASS);
  EXPECT_EQ(s->src.state, TCPS_ESTABLISHED);
  EXPECT_EQ(s->dst.state, TCPS_ESTABLISHED);
  EXPECT_FALSE(s->state_flags2 & (PFSTATE2_SYNCACHE | PFSTATE2_HALF_OPEN));
  EXPECT_EQ(InUse(), 0u);
  EXPECT_EQ(kif()->flood_count[PF_FLOOD_TCP], 0u) << "no longer half-open";
  EXPECT_EQ(Send(FromClient(40000, {.seq = 1001, .ack = 5001, .flags = TH_ACK}), PF_IN).disposition, PF_DISP_PASS)
      << "the client's own ACK is a duplicate";
  EXPECT_EQ(Send(FromServer(40000, {.seq = 5001, .ack = 1001, .flags = TH_ACK | TH_PUSH, .payload = Bytes(100, 'd')}),
                 PF_OUT)
                .disposition,
            PF_DISP_PASS);
}

// Only the server's SYN+ACK leaving the filter is answered, only while
// answering is on, and only for connections the cache holds.
TEST_F(SynCacheTest, OnlyAnOutboundSynAckOfACachedConnectionIsAnswered) {
  struct Row {
    const char* what;
    bool synack_on;
    bool cached;  // the SYN came while the cache was on
    int synack_dir;
    uint8_t want;
  } rows[] = {
      {"answered", true, true, PF_OUT, 2},
      {"answering off", false, true, PF_OUT, 0},
      {"SYN before the cache", true, false, PF_OUT, 0},
  };
  uint16_t port = 41000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.cached) {
      ASSERT_EQ(Syn(++port).disposition, PF_DISP_PASS);
      Enable(16, 4, row.synack_on);
    } else {
      Enable(16, 4, row.synack_on);
      ASSERT_EQ(Syn(++port).disposition, PF_DISP_PASS);
    }
    Verdict v = Send(FromServer(port, {.seq = 7000, .ack = 1001, .flags = TH_SYN | TH_ACK}), row.synack_dir);
    EXPECT_EQ(v.disposition, PF_DISP_PASS);
    EXPECT_EQ(v.result.syncache.reply_flags, row.want);
    ASSERT_EQ(pf_syncache_uninit(kif()), 0);
    EXPECT_EQ(pf_syncache_inuse(kif()), 0);
  }
}

// An ACK that does not acknowledge the server's SYN is not the spoofed ACK:
// the connection's windows refuse it and it stays half-open, node kept for
// the real one.
TEST_F(SynCacheTest, AForgedAckIsRefused) {
  Enable(64, 8);
  ASSERT_EQ(Syn(40000).disposition, PF_DISP_PASS);
  ASSERT_EQ(Send(FromServer(40000, {.seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK}), PF_OUT)
                .result.syncache.reply_flags,
            2);
  pf_state* s = Find(40000);
  ASSERT_NE(s, nullptr);
  struct Row {
    const char* what;
    uint32_t seq, ack;
  } forged[] = {
      {"acknowledges data the server never sent", 1001, 5001 + 400000},
      {"acknowledges long before the server's SYN", 1001, uint32_t(5001 - 400000)},
  };
  for (const Row& row : forged) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Send(FromClient(40000, {.seq = row.seq, .ack = row.ack, .flags = TH_ACK}), PF_IN).disposition,
              PF_DISP_DROP);
    EXPECT_TRUE(s->state_flags2 & PFSTATE2_HALF_OPEN);
    EXPECT_EQ(InUse(), 1u);
  }
  // An ACK of a connection nobody opened does not reach the server either.
  Verdict stray = Send(FromClient(40999, {.seq = 1, .ack = 1, .flags = TH_ACK}), PF_IN);
  EXPECT_EQ(stray.result.syncache.reply_flags, 0);
  EXPECT_EQ(Find(40999) == nullptr || !(Find(40999)->state_flags2 & PFSTATE2_SYNCACHE), true);
  ASSERT_EQ(Send(FromClient(40000, {.seq = 1001, .ack = 5001, .flags = TH_ACK}), PF_IN).disposition, PF_DISP_PASS);
  EXPECT_EQ(InUse(), 0u);
}

// A full bucket pushes out its oldest connection: counted, reported with
// that connection's SYN, and the connection purged at once; a flood of SYNs
// past the TCP limit keeps at most the cache's size of half-open states.
TEST_F(SynCacheTest, AFullBucketEndsItsOldestConnection) {
  for (bool report : {true, false}) {
    SCOPED_TRACE(report ? "reported" : "not reported");
    Enable(1, 2, true, report);
    ASSERT_EQ(Syn(1001).disposition, PF_DISP_PASS);
    ASSERT_EQ(Syn(1002).disposition, PF_DISP_PASS);
    pf_state* first = Find(1001);
    ASSERT_NE(first, nullptr);
    Verdict third = Syn(1003);
    ASSERT_EQ(third.disposition, PF_DISP_PASS);
    EXPECT_EQ(InUse(), 2u);
    EXPECT_EQ(Purged(), 1u);
    EXPECT_EQ(pf_state_timeout(first), uint32_t(PFTM_PURGE));
    EXPECT_FALSE(first->state_flags2 & PFSTATE2_SYNCACHE);
    const auto& b = third.result.syncache;
    if (report) {
      ASSERT_EQ(b.reply_flags, 1);
      EXPECT_EQ(b.dir, PF_IN);
      ASSERT_EQ(b.tcplen, 20);
      EXPECT_EQ(uint16_t(b.tcp[0] << 8 | b.tcp[1]), 1001) << "the evicted connection's SYN";
      EXPECT_EQ(Be32(b.seq[0]), first->src.seqlo);
      EXPECT_EQ(kif()->syncache_reported, 1u);
    } else {
      EXPECT_EQ(b.reply_flags, 0);
    }
    Purge();
    EXPECT_EQ(Find(1001), nullptr);
    EXPECT_EQ(States(), 2u);
    // Freed states leave no node behind: later evictions meet only live ones.
    Advance(3 * 86400);
    Purge();
    EXPECT_EQ(States(), 0u);
    EXPECT_EQ(InUse(), 0u);
    for (uint16_t p = 2000; p < 2004; ++p) ASSERT_EQ(Syn(p).disposition, PF_DISP_PASS);
    Purge();
    EXPECT_EQ(States(), 2u);
    Advance(3 * 86400);
    Purge();
    ASSERT_EQ(pf_syncache_uninit(kif()), 0);
    kif()->syncache_reported = 0;
  }

  // The TCP flood limit (the cache's size, 8) stands aside for the cache,
  // which bounds the half-open states itself.
  Enable(4, 2);
  for (uint16_t p = 3000; p < 3050; ++p) ASSERT_EQ(Syn(p).disposition, PF_DISP_PASS);
  EXPECT_LE(InUse(), 8u);
  Purge();
  EXPECT_LE(States(), 8u);
  EXPECT_EQ(Purged(), 50u - InUse());
  EXPECT_EQ(kif()->flood_drops[PF_FLOOD_TCP], 0u);
}

// The flood command: fields below 0 leave a setting, 0 turns it off; the
// TCP limit sizes the cache, and TCP off ends the cache and spoofing.
TEST_F(SynCacheTest, TheFloodCommandSizesAndEndsTheCache) {
  auto* k = kif();
  ASSERT_EQ(Flood({-1, -1, -1, -1, -1, -1, -1, -1, -1}), 0);
  EXPECT_EQ(k->flood_limit[PF_FLOOD_TCP], 0u);
  EXPECT_EQ(pf_syncache_inuse(k), 0);

  ASSERT_EQ(Flood({100, -1, 1000, -1, 1, 0, 1, 1, 0}), 0);
  EXPECT_EQ(k->flood_limit[PF_FLOOD_UDP], 100u);
  EXPECT_EQ(k->flood_limit[PF_FLOOD_TCP], 1024u) << "1000 rounded up to 64 buckets of 16";
  EXPECT_EQ(k->syncache_buckets, 64u);
  EXPECT_EQ(k->syncache_depth, 16u);
  EXPECT_TRUE(k->syncache_on && k->syncache_synack_on && k->syncache_report);

  // A live cache resized: its nodes go with the old table, states stay.
  ASSERT_EQ(Syn(40000).disposition, PF_DISP_PASS);
  ASSERT_EQ(Flood({-1, -1, -1, -1, -1, 128, -1, 0, 0}), 0);
  EXPECT_EQ(k->syncache_buckets, 128u);
  EXPECT_EQ(k->syncache_depth, 8u);
  EXPECT_EQ(k->flood_limit[PF_FLOOD_TCP], 1024u);
  EXPECT_FALSE(k->syncache_report) << "RST spoofing turned off alone";
  EXPECT_EQ(InUse(), 0u);
  EXPECT_FALSE(Find(40000)->state_flags2 & PFSTATE2_SYNCACHE);
  EXPECT_EQ(Send(FromServer(40000, {.seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK}), PF_OUT)
                .result.syncache.reply_flags,
            0);

  // The counters cleared on request.
  ASSERT_EQ(Syn(40001).disposition, PF_DISP_PASS);
  ASSERT_EQ(Send(FromServer(40001, {.seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK}), PF_OUT)
                .result.syncache.reply_flags,
            2);
  EXPECT_EQ(k->syncache_spoofed, 1u);
  ASSERT_EQ(Flood({-1, -1, -1, -1, -1, -1, -1, -1, 1}), 0);
  EXPECT_EQ(k->syncache_spoofed, 0u);

  // TCP off takes the cache and both kinds of spoofing, whatever they say.
  ASSERT_EQ(Flood({-1, -1, 0, -1, -1, -1, 1, 1, 0}), 0);
  EXPECT_EQ(k->flood_limit[PF_FLOOD_TCP], 0u);
  EXPECT_EQ(pf_syncache_inuse(k), 0);
  EXPECT_FALSE(k->syncache_on || k->syncache_synack_on || k->syncache_report);
  EXPECT_EQ(k->flood_limit[PF_FLOOD_UDP], 100u);
  // With TCP protection off a cache cannot be asked for on its own.
  ASSERT_EQ(Flood({-1, -1, -1, -1, 1, 0, -1, -1, 0}), 0);
  EXPECT_EQ(pf_syncache_inuse(k), 0);
  // A limit without the cache keeps the cache off.
  ASSERT_EQ(Flood({-1, -1, 50, -1, 0, -1, 1, -1, 0}), 0);
  EXPECT_EQ(k->flood_limit[PF_FLOOD_TCP], 50u);
  EXPECT_EQ(pf_syncache_inuse(k), 0);
  // Without write access the command is refused.
  pfioc_floodcfg c{-1, -1, 0, -1, -1, -1, -1, -1, -1};
  EXPECT_EQ(pfioctl(k, nullptr, DIOCSETFLOODCFG, &c, 0, nullptr), 13);
  EXPECT_EQ(k->flood_limit[PF_FLOOD_TCP], 50u);
}

// The flood state read out with the cache's figures, and restored on
// another filter as a migration does.
TEST_F(SynCacheTest, TheFloodStateIsReadAndRestored) {
  Enable(64, 8);
  ASSERT_EQ(Flood({100, 200, -1, 300, -1, -1, -1, -1, -1}), 0);
  ASSERT_EQ(Syn(40000).disposition, PF_DISP_PASS);
  ASSERT_EQ(Syn(40001).disposition, PF_DISP_PASS);
  ASSERT_EQ(Send(FromServer(40000, {.seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK}), PF_OUT)
                .result.syncache.reply_flags,
            2);
  auto fs = std::make_unique<pfioc_floodstat>();
  auto read = [&](uint32_t room, uint32_t esize, uint32_t clear) {
    memset(fs.get(), 0, sizeof *fs);
    fs->nbuckets = room;
    fs->esize = esize;
    fs->clear = clear;
    EXPECT_EQ(pfioctl(kif(), nullptr, DIOCGETFLOODSTAT, fs.get(), 0, nullptr), 0);  // a read
  };
  read(1000, sizeof(pf_syncache_stat), 0);
  EXPECT_EQ(fs->gauge[PF_FLOOD_UDP].limit, 100u);
  EXPECT_EQ(fs->gauge[PF_FLOOD_ICMP].limit, 200u);
  EXPECT_EQ(fs->gauge[PF_FLOOD_TCP].limit, 512u);
  EXPECT_EQ(fs->gauge[PF_FLOOD_TCP].count, 2u) << "two half-open connections";
  EXPECT_EQ(fs->gauge[PF_FLOOD_OTHER].limit, 300u);
  EXPECT_EQ(fs->syncache, 1u);
  EXPECT_EQ(fs->dim[0], 64u);
  EXPECT_EQ(fs->dim[1], 8u);
  EXPECT_EQ(fs->ack_spoof, 1u);
  EXPECT_EQ(fs->rst_spoof, 1u);
  EXPECT_EQ(fs->sc_inuse, 2u);
  EXPECT_EQ(fs->counters[4], 1u) << "one spoofed ACK";
  ASSERT_EQ(fs->nbuckets, 64u) << "one entry per bucket";
  uint32_t inuse = 0;
  for (uint32_t i = 0; i < fs->nbuckets; ++i) inuse += fs->buckets[i].inuse;
  EXPECT_EQ(inuse, 2u);
  // A wrong entry size writes no entries; the rest is still read.
  read(1000, 16, 0);
  EXPECT_EQ(fs->nbuckets, 0u);
  EXPECT_EQ(fs->sc_inuse, 2u);
  // Clearing after the read: this read still shows the counters.
  read(0, 0, 1);
  EXPECT_EQ(fs->counters[4], 1u);
  EXPECT_EQ(kif()->syncache_spoofed, 0u);

  // Restored on a second filter: limits, cache and counters, not counts.
  read(0, 0, 0);
  fs->counters[0] = 5;
  pf_filter_glue* other = nullptr;
  ASSERT_EQ(PFRegisterFilter(&other, "nic-aaaabbbbcccc", nullptr, 1), HXK_OK);
  pfi_kif* k = PFKif(other);
  ASSERT_EQ(pfioctl(k, nullptr, DIOCSETFLOODSTAT, fs.get(), 2, nullptr), 0);
  EXPECT_EQ(k->flood_limit[PF_FLOOD_TCP], 512u);
  EXPECT_EQ(k->flood_limit[PF_FLOOD_OTHER], 300u);
  EXPECT_EQ(k->flood_count[PF_FLOOD_TCP], 0u);
  EXPECT_EQ(k->flood_drops[PF_FLOOD_UDP], 5u);
  EXPECT_TRUE(k->syncache_on && k->syncache_synack_on && k->syncache_report);
  EXPECT_EQ(k->syncache_buckets, 64u);
  EXPECT_EQ(k->syncache_depth, 8u);
  // A state without the cache ends a running one; a geometry the cache
  // cannot have is refused and leaves it off.
  fs->syncache = 0;
  ASSERT_EQ(pfioctl(k, nullptr, DIOCSETFLOODSTAT, fs.get(), 2, nullptr), 0);
  EXPECT_EQ(pf_syncache_inuse(k), 0);
  EXPECT_FALSE(k->syncache_on);
  fs->syncache = 1;
  fs->dim[0] = 100;
  EXPECT_EQ(pfioctl(k, nullptr, DIOCSETFLOODSTAT, fs.get(), 2, nullptr), 22);
  EXPECT_EQ(pf_syncache_inuse(k), 0);
  EXPECT_FALSE(k->syncache_on);
  EXPECT_EQ(pfioctl(k, nullptr, DIOCSETFLOODSTAT, fs.get(), 0, nullptr), 13);
  ASSERT_EQ(PFUnregisterFilter(other), HXK_OK);
}

TEST(SynCacheSizing, BucketsAndDepthFromTheTotal) {
  struct Row {
    uint32_t total, buckets;
    uint32_t want_total, want_buckets, want_depth;
  } rows[] = {
      {512, 0, 512, 64, 8},                // q = 32: no bit from 128 up
      {100000, 0, 102400, 4096, 25},       // q = 6250: its highest bit
      {1000000, 0, 1015808, 16384, 62},    // q above 16384
      {100, 8, 104, 8, 13},                // a power of two is kept
      {100, 12, 128, 64, 2},               // any other is chosen anew
  };
  for (const Row& r : rows) {
    uint32_t total = r.total, buckets = r.buckets, depth = 0;
    syncache_calcsize(&total, &buckets, &depth);
    EXPECT_EQ(buckets, r.want_buckets) << r.total << "/" << r.buckets;
    EXPECT_EQ(depth, r.want_depth) << r.total << "/" << r.buckets;
    EXPECT_EQ(total, r.want_total) << r.total << "/" << r.buckets;
  }
}

}  // namespace
}  // namespace lumo::testing
