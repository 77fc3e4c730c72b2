// Interface counters and flood protection read through the table, with
// traffic sent through the filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine_fixture.h"
#include "hxk/status.h"
#include "lumo2pf/lumo2pf.h"
#include "lumo2pf/lumo2pf_stats.h"

namespace lumo::testing {
namespace {

// Checks the kif and flood statistics commands by reading fields at fixed byte offsets of the raw
// reply. Setup loads one stateful pass rule, so the UDP frames a test sends count both as passed
// packets and as connections. The kif test sends traffic, reads the block, writes another back and
// reads again. The flood test sets limits directly in the engine, then asks for buckets with
// different entry sizes and counts.
constexpr size_t kKifStat = 1898, kCounterBlock = 1840, kFloodStat = 12424;

class StatsCommandsTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .af = PF_AF_INET, .keep_state = 1}}), 0);
  }
  // The body is request and reply in one, so a test that needs the request again must keep its own
  // copy. The status starts as 0xffffffff, which lets a caller that asks for it tell a status that
  // was not written.
  uint32_t Run(uint32_t command, std::vector<uint8_t>& body, uint32_t* status = nullptr) {
    uint32_t st = 0xffffffff;
    uint32_t rc = LUMOToPFIoctl(glue_, command, body.data(), uint32_t(body.size()), &st);
    if (status) *status = st;
    return rc;
  }
  template <typename T>
  static T At(const std::vector<uint8_t>& b, size_t at) {
    T v;
    memcpy(&v, b.data() + at, sizeof v);
    return v;
  }
  // Passed packets over the packet sub-blocks (4 of 24 u64 cells).
  static uint64_t Passed(const std::vector<uint8_t>& b) {
    uint64_t n = 0;
    for (size_t sub = 0; sub < 4; ++sub) n += At<uint64_t>(b, sub * 192 + PF_PASS * 8);
    return n;
  }
  Ip out_{.src = "10.0.0.1", .dst = "10.0.0.2"};
};

TEST_F(StatsCommandsTest, KifCountersReadRestoredAndTheFiltersTail) {
  for (uint16_t p = 0; p < 3; ++p) Send(UdpFrame(out_, uint16_t(7000 + p), 53, {}), PF_OUT);
  // Filled with 0xee so that the zeros expected at 1874 to 1885 must have been written by the
  // command.
  std::vector<uint8_t> got(kKifStat, 0xee);
  ASSERT_EQ(Run(29, got), HXK_OK);
  EXPECT_EQ(Passed(got), 3u);
  EXPECT_EQ(At<uint64_t>(got, 1840), 3u);  // connections created
  EXPECT_EQ(At<uint32_t>(got, 1848), kif()->flags);
  EXPECT_EQ(At<uint32_t>(got, 1864), kif()->export_version);
  EXPECT_EQ(At<uint32_t>(got, 1868), kif()->ruleset_gen);
  EXPECT_EQ(At<uint16_t>(got, 1872), kif()->filter_hash);
  for (size_t i = 1874; i < 1886; ++i) EXPECT_EQ(got[i], 0) << i;

  // A block written back is what the next read gives; the tail is not read.
  std::vector<uint8_t> set(kKifStat, 0xab);
  // The product wraps at 256, so byte 36 is 252 and byte 37 is 3.
  for (size_t i = 0; i < kCounterBlock; ++i) set[i] = uint8_t(i * 7);
  ASSERT_EQ(Run(30, set), HXK_OK);
  std::vector<uint8_t> again(kKifStat);
  ASSERT_EQ(Run(29, again), HXK_OK);
  EXPECT_EQ(memcmp(again.data(), set.data(), kCounterBlock), 0);
  // The block sent had 0xab in its tail, so a count still at 3 shows that the write stopped at
  // 1840.
  EXPECT_EQ(At<uint64_t>(again, 1840), 3u);

  uint32_t status = 0;
  EXPECT_EQ(LUMOConversionGetKifStat(kif(), got.data(), kKifStat - 1, &status), HXK_FAILURE);
  EXPECT_EQ(status, kCmdBadMessage);
  EXPECT_EQ(LogCount("LUMOConversionGetKifStat: Kif stat structure mismatch"), 1u);
}

TEST_F(StatsCommandsTest, FloodStatisticsWithTheirBuckets) {
  pfioc_floodcfg cfg{.udp = 100, .icmp = -1, .tcp = 20000, .other = -1, .syncache = 1, .syncache_size = -1,
                     .ack_spoof = -1, .rst_spoof = -1, .reset = 0};
  ASSERT_EQ(pfioctl_buf(kif(), DIOCSETFLOODCFG, &cfg, sizeof cfg, 2), 0);
  uint32_t buckets = kif()->syncache_buckets;
  // Keeps the wanted count of 5 below the table's size, so the second case is limited by the
  // request alone.
  ASSERT_GT(buckets, 5u);
  struct Case {
    uint32_t esize, wanted, most;
  } cases[] = {
      {20, 5, 0},  // the engine's entries are 24 bytes: none given
      {24, 5, 5},
      {24, 100000, std::min(buckets, 512u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    std::vector<uint8_t> body(kFloodStat, 0);
    memcpy(body.data() + 128, &c.esize, 4);
    memcpy(body.data() + 132, &c.wanted, 4);
    ASSERT_EQ(Run(80, body), HXK_OK);
    EXPECT_EQ(At<uint32_t>(body, 4), 100u);  // UDP limit
    // The count comes back in the word that carried the wanted number.
    uint32_t n = At<uint32_t>(body, 132);
    EXPECT_EQ(n, c.most);
    if (c.esize == 20) {
      EXPECT_EQ(LogCount("syncache stat size mismatch, 20 != 24"), 1u);
    }
  }
}

}  // namespace
}  // namespace lumo::testing
