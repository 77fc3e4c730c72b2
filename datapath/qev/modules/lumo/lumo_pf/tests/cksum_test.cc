// The Internet checksum and MD5 against published values, and the chain
// checksum against the flat one wherever the chain is split.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lumo_pf/pf_cksum.h"
#include "lumo_pf/pf_kern.h"

namespace lumo::testing {
namespace {

TEST(CksumTest, TheHeaderOfTheRfcExampleVerifies) {
  uint8_t ip[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                    0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  uint16_t sum = in_cksum_hdr(ip);
  // The checksum field is zero while the header is summed, and the result goes in with no byte
  // swap because in_cksum_hdr already returns it in memory order.
  memcpy(ip + 10, &sum, 2);
  EXPECT_EQ(ip[10], 0xb8);
  EXPECT_EQ(ip[11], 0x61);
  EXPECT_EQ(in_cksum_buffer(ip, 20), 0) << "a verifying header sums to zero";
  const uint8_t odd[3] = {0x01, 0x02, 0x03};
  // Words load little-endian and a trailing odd byte fills the low half, so the unfolded sum is
  // 0x0204.
  EXPECT_EQ(in_cksumdata(odd, 3), uint64_t(0x0201 + 0x0003));
  EXPECT_EQ(in_addword(0xffff, 0x0001), 0x0001);
  // Added as 16-bit halves this makes 0x1ffff, which folds to 0x10000 and then to 0x0001, so one
  // fold is not enough.
  EXPECT_EQ(in_pseudo(0xffff0000u, 0x0000ffffu, 1), 0x0001);
}

TEST(CksumTest, AChainSumsAsItsBytesWouldFlat) {
  std::vector<uint8_t> bytes(101);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 + 11);
  for (int cut1 : {1, 2, 7, 50}) {
    // Odd lengths make a 16-bit word straddle two mbufs: cuts 1 and 2 give lengths 1, 1 and 99.
    // Since cut2 stays above cut1 and below 101, no mbuf is empty.
    for (int cut2 : {cut1 + 1, cut1 + 3, 100}) {
      mbuf m[3] = {};
      int cuts[4] = {0, cut1, cut2, 101};
      for (int i = 0; i < 3; ++i) {
        m[i].m_data = bytes.data() + cuts[i];
        m[i].m_len = cuts[i + 1] - cuts[i];
        m[i].m_next = i < 2 ? &m[i + 1] : nullptr;
      }
      for (int skip : {0, 1, 20, 99}) {
        SCOPED_TRACE(std::to_string(cut1) + "/" + std::to_string(cut2) + " skip " + std::to_string(skip));
        // The second argument is an end offset from the chain's start, not a length: skip 20 sums
        // 81 bytes.
        EXPECT_EQ(in_cksum_skip(m, 101, skip), in_cksum_buffer(bytes.data() + skip, 101 - skip));
        if (skip < 60) {
          EXPECT_EQ(in_cksum_skip(m, 60, skip), in_cksum_buffer(bytes.data() + skip, 60 - skip));
        }
      }
      EXPECT_EQ(in_cksum_skip(m, 102, 0), 0xFFFFFFFFu) << "the chain ends first";
      EXPECT_EQ(in_cksum_skip(m, 10, 10), 0xFFFFFFFFu) << "nothing to sum";
    }
  }
}

// A chunk of zero would never advance the loop; empty text makes no MD5Update call at all.
std::string Md5(const std::string& text, size_t chunk) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  for (size_t at = 0; at < text.size(); at += chunk) MD5Update(&ctx, text.data() + at, std::min(chunk, text.size() - at));
  uint8_t d[16];
  MD5Final(d, &ctx);
  std::string hex;
  for (uint8_t b : d) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  return hex;
}

TEST(CksumTest, Md5OfTheRfcSuite) {
  const std::pair<std::string, const char*> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, want] : suite) {
    // With the 80-byte text, chunks of 7 cross the 64-byte block boundary mid-call, while 64 fills
    // one block exactly and leaves 16 bytes.
    for (size_t chunk : {size_t(1), size_t(7), size_t(64), size_t(1000)}) EXPECT_EQ(Md5(text, chunk), want) << text;
  }
}

}  // namespace
}  // namespace lumo::testing
