// Table read-outs whose bodies carry their own counts and lengths: a body
// that does not hold what those numbers make the converter write is
// refused before anything is read or written (ASan would see the overrun).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "hxk/status.h"
#include "lumo2pf/lumo2pf.h"

namespace lumo::testing {
namespace {

class ReadoutCommandsTest : public EngineFixture {
 protected:
  struct Reply {
    uint32_t rc, status;
  };
  Reply Run(uint32_t command, std::vector<uint8_t>& body) {
    Reply r{0, 0xffffffff};
    r.rc = LUMOToPFIoctl(glue_, command, body.data(), uint32_t(body.size()), &r.status);
    return r;
  }
  static uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
  }
  static std::vector<uint8_t> Body(size_t len, std::initializer_list<std::pair<size_t, uint32_t>> words) {
    std::vector<uint8_t> b(len, 0);
    for (auto [at, v] : words) memcpy(b.data() + at, &v, 4);
    return b;
  }
};

TEST_F(ReadoutCommandsTest, CountsAndLengthsAreCheckedAgainstTheBody) {
  struct Case {
    const char* what;
    uint32_t command;
    std::vector<uint8_t> body;
    uint32_t status;
  } cases[] = {
      {"algs: size and count disagree", 47, Body(8 + 3 * 6, {{0, 20}, {4, 3}}), kCmdInvalidArgument},
      {"algs: more records than the body holds", 47, Body(8 + 6, {{0, 3 * 6}, {4, 3}}), kCmdBufferTooSmall},
      {"alg ports: more records than the body holds", 48, Body(8 + 40, {{0, 2 * 40}, {4, 2}}), kCmdBufferTooSmall},
      {"alg ports: a size that wraps", 48, Body(8, {{0, 0x40000000u * 40u}, {4, 0x40000000}}), kCmdInvalidArgument},
      {"names: more records than the body holds", 73, Body(1239, {{1235, 2}}), kCmdBufferTooSmall},
      {"names: a count whose size overflows", 73, Body(1239, {{1235, 0x7fffffff}}), kCmdIntegerTooLarge},
      {"balancer config longer than the body", 87, Body(485, {{0, 20000}, {4, 1}}), kCmdBufferTooSmall},
      {"balancer stats longer than the body", 89, Body(22141, {{0, 22142}}), kCmdBufferTooSmall},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = Run(c.command, c.body);
    EXPECT_EQ(r.rc, HXK_FAILURE);
    EXPECT_EQ(r.status, c.status);
  }
}

// A well-formed body reaches the engine: the gateways answer with the
// filter's default bindings, the first FTP on port 21, IPv4, in, TCP; a
// balancer with nothing configured is answered without asking it.  A walk of no names ends at once.
TEST_F(ReadoutCommandsTest, WellFormedBodiesReachTheEngine) {
  auto algs = Body(8, {{0, 0}, {4, 0}});
  Reply r = Run(47, algs);
  EXPECT_EQ(r.rc, HXK_OK);
  EXPECT_EQ(Word(algs, 0), 6u);  // a count query names the record size
  EXPECT_EQ(Word(algs, 4), 20u);
  algs = Body(8 + 2 * 6, {{0, 12}, {4, 2}});
  ASSERT_EQ(Run(47, algs).rc, HXK_OK);
  EXPECT_EQ(std::vector<uint8_t>(algs.begin() + 8, algs.begin() + 14), (std::vector<uint8_t>{1, 2, 0, 21, 1, 2}));

  auto lb = Body(485, {{0, 485}, {4, 0}});
  EXPECT_EQ(Run(87, lb).rc, HXK_OK);
  // Asked for one, the balancer answers that it has none.
  lb = Body(485, {{0, 485}, {4, 1}});
  EXPECT_EQ(Run(87, lb).rc, HXK_OK);
  EXPECT_EQ(LogCount("LUMOConversionGetLBConfig: failed to get LB info"), 0u);

  auto names = Body(1239, {{1235, 0}});
  EXPECT_EQ(Run(73, names).rc, HXK_OK);
  auto walk = Body(175, {{171, 7}});
  EXPECT_EQ(Run(72, walk).rc, HXK_OK);
  EXPECT_EQ(Word(walk, 171), 0u);
}

// Command 77's body: the domain as a UUID value with its name, then each
// IPv4 address with its time to live.
std::vector<uint8_t> DomainBody(const char* name, const std::vector<const char*>& addrs, uint32_t ttl) {
  uint16_t text = uint16_t(strlen(name) + 1);
  uint32_t vlen = 28 + text;
  std::vector<uint8_t> tlv(8 + vlen, 0);
  uint16_t h[2] = {1, 0};
  memcpy(tlv.data(), h, 4);
  memcpy(tlv.data() + 4, &vlen, 4);
  uint16_t key = 5, type = PFA_VALUE_UUID;
  memcpy(tlv.data() + 8, &key, 2);
  memcpy(tlv.data() + 10, &type, 2);
  memcpy(tlv.data() + 12, &vlen, 4);
  memset(tlv.data() + 18, 0xab, 16);  // the domain object's UUID
  memcpy(tlv.data() + 8 + 26, &text, 2);
  memcpy(tlv.data() + 8 + 28, name, text);
  std::vector<uint8_t> body(8, 0);
  body.reserve(body.size() + tlv.size());
  body.insert(body.end(), tlv.begin(), tlv.end());
  for (const char* a : addrs) {
    std::vector<uint8_t> e(148, 0);
    memcpy(e.data(), &ttl, 4);
    e[4] = 1;  // IPv4
    pf_addr v = Addr(a);
    memcpy(e.data() + 8, &v, 4);
    body.insert(body.end(), e.begin(), e.end());
  }
  uint32_t n = uint32_t(addrs.size()), size = uint32_t(body.size() - 8);
  memcpy(body.data(), &n, 4);
  memcpy(body.data() + 4, &size, 4);
  return body;
}

TEST_F(ReadoutCommandsTest, DomainAddressesMappedWalkedNamedAndFlushed) {
  auto counts = [&]() {
    auto c = Body(8, {});
    EXPECT_EQ(Run(71, c).rc, HXK_OK);
    return std::make_pair(Word(c, 0), Word(c, 4));
  };
  auto map = DomainBody("example.org", {"10.0.0.9", "10.0.0.3"}, 30);
  Reply r = Run(77, map);
  ASSERT_EQ(r.rc, HXK_OK) << r.status;
  EXPECT_EQ(counts(), std::make_pair(2u, 2u));
  // The same domain again only refreshes; another adds a name to one address.
  map = DomainBody("example.org", {"10.0.0.9"}, 60);
  ASSERT_EQ(Run(77, map).rc, HXK_OK);
  EXPECT_EQ(counts(), std::make_pair(2u, 2u));
  map = DomainBody("cdn.example.net", {"10.0.0.3"}, 60);
  ASSERT_EQ(Run(77, map).rc, HXK_OK);
  EXPECT_EQ(counts(), std::make_pair(2u, 3u));

  // The walk: lowest address first, each returned one passed back.
  auto walk = Body(175, {});
  std::vector<std::pair<uint8_t, uint32_t>> seen;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Run(72, walk).rc, HXK_OK);
    if (Word(walk, 171) == 0) break;
    seen.push_back({walk[7], Word(walk, 171)});
  }
  EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, uint32_t>>{{3, 2}, {9, 1}}));

  // The names of 10.0.0.3, each in a record of its own.
  auto names = Body(2 * 1239, {{1235, 2}});
  names[144] = PF_AF_INET;
  pf_addr a = Addr("10.0.0.3");
  memcpy(names.data() + 4, &a, 4);
  ASSERT_EQ(Run(73, names).rc, HXK_OK);
  const char* text = reinterpret_cast<const char*>(names.data()) + 145;
  std::string first(text), second(text + 1239);
  EXPECT_TRUE((first == "example.org" && second == "cdn.example.net") ||
              (first == "cdn.example.net" && second == "example.org"))
      << first << " / " << second;

  // Counts that disagree with the body are refused before the engine sees them.
  map = DomainBody("late.example", {"10.0.0.5"}, 10);
  map[0] = 2;
  EXPECT_EQ(Run(77, map).status, kCmdBufferTooSmall);
  map = DomainBody("late.example", {"10.0.0.5"}, 10);
  map[4] += 1;
  EXPECT_EQ(Run(77, map).status, kCmdBufferTooSmall);
  EXPECT_EQ(counts(), std::make_pair(2u, 3u));

  auto flush = Body(4, {{0, 5}});
  ASSERT_EQ(Run(70, flush).rc, HXK_OK);
  EXPECT_EQ(counts(), std::make_pair(0u, 0u));
}

}  // namespace
}  // namespace lumo::testing
