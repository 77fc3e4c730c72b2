// The readers of the switch and port-control devices' replies against
// replies built here: well-formed ones, counts past the limits and replies
// shorter than their counts claim.
#include "exporter/verticals/tnode/bond_replies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace ozn::exporter::bonds {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes v least significant byte first, the order the readers expect, whatever the byte order of
// the machine running the test: 7 becomes 07 00 00 00.
void PutU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Writes a field of exactly `width` bytes. Shorter text is padded with zeros and longer text is
// cut. Text of exactly `width` bytes leaves no terminating zero, which the test of a 68-byte LAG
// name uses.
void PutText(Bytes& b, const std::string& text, size_t width) {
  Bytes field(width, 0);
  std::memcpy(field.data(), text.data(), std::min(text.size(), width));
  b.insert(b.end(), field.begin(), field.end());
}

// One switch LAG entry with `count` claimed and `names` present.
void PutSwitchLag(Bytes& b, const std::string& name, uint32_t count, const std::vector<std::string>& names) {
  // The entry head takes 88 bytes: two numbers (8), the name (68), eight zero bytes and the member
  // count (4). The member names follow directly.
  PutU32(b, 1);
  PutU32(b, 7);
  PutText(b, name, 68);
  for (int i = 0; i < 8; ++i) b.push_back(0);
  // The count goes in as claimed and is never compared with names.size(), so a case can claim 33
  // members and supply 32, or claim two and supply one.
  PutU32(b, count);
  for (const std::string& n : names) PutText(b, n, kMemberNameLen);
}

// Builds a whole reply: the LAG count, what `entries` appends, then zeros up to padTo. With the
// default length a wrong count meets a full-sized table, so its limit check is what refuses it.
// With padTo 0 the reply ends right after the last entry, which the "beyond the reply" cases need.
Bytes SwitchTable(uint32_t count, const std::function<void(Bytes&)>& entries, size_t padTo = kSwitchLagTableLen) {
  Bytes b;
  PutU32(b, count);
  entries(b);
  // Only ever grows the buffer; entries already longer than padTo are kept whole.
  if (b.size() < padTo) b.resize(padTo, 0);
  return b;
}

TEST(SwitchLagTable, CountsAreCheckedBeforeTheEntriesAreWalked) {
  const std::vector<std::string> two = {"vmnic0", "vmnic1"};
  // Holds the most members a LAG may have. The case claiming 33 uses the same 32 names, since the
  // claim alone has to be refused.
  const std::vector<std::string> full(32, "vmnic9");
  struct Case {
    const char* what;
    Bytes reply;
    const char* error;  // nullptr: read
    size_t lags;
  } cases[] = {
      {"two LAGs", SwitchTable(2, [&](Bytes& b) { PutSwitchLag(b, "lag0", 2, two); PutSwitchLag(b, "lag1", 0, {}); }),
       nullptr, 2},
      {"32 LAGs of 32 members fill the table exactly",
       SwitchTable(32, [&](Bytes& b) { for (int i = 0; i < 32; ++i) PutSwitchLag(b, "lag", 32, full); }), nullptr, 32},
      {"33 LAGs", SwitchTable(33, [](Bytes&) {}), "more than 32 LAGs", 0},
      {"a LAG count of all bits", SwitchTable(0xffffffffu, [](Bytes&) {}), "more than 32 LAGs", 0},
      {"33 members", SwitchTable(1, [&](Bytes& b) { PutSwitchLag(b, "lag0", 33, full); }),
       "LAG with more than 32 members", 0},
      {"a member count of all bits", SwitchTable(1, [&](Bytes& b) { PutSwitchLag(b, "lag0", 0xffffffffu, {}); }),
       "LAG with more than 32 members", 0},
      {"members past the reply's end",
       SwitchTable(1, [&](Bytes& b) { PutSwitchLag(b, "lag0", 2, {"vmnic0"}); }, 0), "LAG members beyond the reply",
       0},
      {"an entry head past the reply's end", SwitchTable(2, [&](Bytes& b) { PutSwitchLag(b, "lag0", 0, {}); }, 0),
       "LAG entry beyond the reply", 0},
      {"no count at all", Bytes{1, 0}, "reply shorter than its count", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with one old entry so that both outcomes show. A successful read must replace it, so
    // two LAGs give size 2 and not 3, and a refused one must leave it there.
    std::vector<Lag> lags{{"stale", 0, {}}};
    const char* error = ReadSwitchLags(c.reply.data(), c.reply.size(), &lags);
    if (c.error == nullptr) {
      ASSERT_EQ(error, nullptr) << error;
      EXPECT_EQ(lags.size(), c.lags);
    } else {
      // Stops the test on a null error before the string comparison; a null here means a bad reply
      // was accepted.
      ASSERT_NE(error, nullptr);
      EXPECT_STREQ(error, c.error);
      EXPECT_EQ(lags.size(), 1u) << "a refused reply leaves the output alone";
    }
  }
  std::vector<Lag> lags;
  const Bytes reply = SwitchTable(1, [&](Bytes& b) { PutSwitchLag(b, std::string(68, 'x'), 2, two); });
  ASSERT_EQ(ReadSwitchLags(reply.data(), reply.size(), &lags), nullptr);
  EXPECT_EQ(lags[0].name, std::string(68, 'x')) << "an unterminated name stays within its field";
  EXPECT_EQ(lags[0].members, two);
}

// The three counts are independent: `total` and `returned` are the header's claims, `present` is
// how many entries really follow. UplinkList(2, 2, 1) therefore claims two uplinks and carries
// one.
Bytes UplinkList(uint32_t total, uint32_t returned, uint32_t present) {
  Bytes b;
  PutU32(b, total);
  PutU32(b, returned);
  for (uint32_t i = 0; i < present; ++i) {
    PutText(b, "vmnic" + std::to_string(i), kMemberNameLen);
    // Port ids run from 100 in step with the index, so a test can tell from the last id that the
    // entries were read in order and at the right stride.
    PutU32(b, 100 + i);
  }
  return b;
}

// A total above the returned count is accepted: 3 in total with 1 returned reads one uplink. In
// the case with three returned, all three are present, so only the capacity of 2 can refuse it.
// The cut header has 4 of its 8 bytes.
TEST(SwitchUplinkList, ReturnedCountAgainstCapacityAndLength) {
  struct Case {
    const char* what;
    Bytes reply;
    uint32_t capacity;
    const char* error;
    size_t uplinks;
  } cases[] = {
      {"as asked", UplinkList(2, 2, 2), 2, nullptr, 2},
      {"fewer than the total", UplinkList(3, 1, 1), 3, nullptr, 1},
      {"more returned than asked for", UplinkList(2, 3, 3), 2, "more uplinks returned than asked for", 0},
      {"short reply", UplinkList(2, 2, 1), 2, "uplinks beyond the reply", 0},
      {"header cut", Bytes{2, 0, 0, 0}, 2, "reply shorter than its header", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<UplinkPort> out;
    const char* error = ReadSwitchUplinks(c.reply.data(), c.reply.size(), c.capacity, &out);
    if (c.error == nullptr) {
      ASSERT_EQ(error, nullptr) << error;
      ASSERT_EQ(out.size(), c.uplinks);
      // With two uplinks the last id must be 101. The size assertion before it keeps back() off an
      // empty vector.
      EXPECT_EQ(out.back().portId, 100 + c.uplinks - 1);
    } else {
      EXPECT_STREQ(error, c.error);
      EXPECT_TRUE(out.empty());
    }
  }
}

// A port-control team list: header counts, then what is present.
Bytes TeamList(uint32_t uplinks, uint32_t lags, uint32_t members, uint32_t presentUplinks, uint32_t presentLags) {
  // The uplinks come first and the LAGs after them, so the offset of the first LAG depends on the
  // uplink count.
  Bytes b;
  PutText(b, "dvs0", kPortsetNameLen);
  PutU32(b, uplinks);
  PutU32(b, lags);
  for (uint32_t i = 0; i < presentUplinks; ++i) {
    // Alternates the link status, so vmnic0 reads 0 and vmnic1 reads 1.
    PutU32(b, i % 2);
    PutText(b, "vmnic" + std::to_string(i), kMemberNameLen);
  }
  for (uint32_t i = 0; i < presentLags; ++i) {
    // The first number is the LAG's state, which the test reads back as 2. The member count is the
    // third number, ahead of the name, where the switch's entry has it after.
    PutU32(b, 2);
    PutU32(b, 0);
    PutU32(b, members);
    PutText(b, "lag" + std::to_string(i), 65);
    // An entry has 32 member slots whatever the count says, with the unused ones zeroed. A claim
    // of 33 thus still yields an entry of normal size, and the reader must refuse it by the count.
    for (uint32_t m = 0; m < 32; ++m) PutText(b, m < members ? "vmnic" + std::to_string(m) : "", kMemberNameLen);
  }
  return b;
}

// The capacities are what the caller asked for, and the limit of 32 LAGs holds besides them: 33
// returned against a capacity of 33 passes the first check and must fail the second. The short
// reply has both uplinks but lacks its LAG.
TEST(PortControlTeamList, CountsAgainstWhatWasAskedAnd32) {
  struct Case {
    const char* what;
    Bytes reply;
    uint32_t uplinkCap, lagCap;
    const char* error;
  } cases[] = {
      {"two uplinks and a LAG of two", TeamList(2, 1, 2, 2, 1), 2, 1, nullptr},
      {"a LAG of 32 members", TeamList(0, 1, 32, 0, 1), 0, 1, nullptr},
      {"33 members", TeamList(0, 1, 33, 0, 1), 0, 1, "LAG with more than 32 members"},
      {"more LAGs than asked for", TeamList(0, 2, 1, 0, 2), 0, 1, "more entries returned than asked for"},
      {"33 LAGs asked and returned", TeamList(0, 33, 0, 0, 33), 0, 33, "more than 32 LAGs"},
      {"short reply", TeamList(2, 1, 1, 2, 0), 2, 1, "entries beyond the reply"},
      {"header cut", Bytes(100, 0), 0, 0, "reply shorter than its header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New vectors for each case, so that the emptiness check after a refusal sees nothing left
    // over from an earlier case.
    std::vector<TeamUplink> uplinks;
    std::vector<Lag> lags;
    const char* error = ReadTeamList(c.reply.data(), c.reply.size(), c.uplinkCap, c.lagCap, &uplinks, &lags);
    if (c.error == nullptr) {
      EXPECT_EQ(error, nullptr) << error;
    } else {
      EXPECT_STREQ(error, c.error);
      EXPECT_TRUE(uplinks.empty() && lags.empty());
    }
  }
  std::vector<TeamUplink> uplinks;
  std::vector<Lag> lags;
  const Bytes reply = TeamList(2, 1, 2, 2, 1);
  ASSERT_EQ(ReadTeamList(reply.data(), reply.size(), 2, 1, &uplinks, &lags), nullptr);
  // The sizes are asserted before the elements are indexed, here and for the LAGs below.
  ASSERT_EQ(uplinks.size(), 2u);
  EXPECT_EQ(uplinks[1].name, "vmnic1");
  EXPECT_EQ(uplinks[1].linkStatus, 1u);
  ASSERT_EQ(lags.size(), 1u);
  EXPECT_EQ(lags[0].name, "lag0");
  EXPECT_EQ(lags[0].state, 2u);
  EXPECT_EQ(lags[0].members, (std::vector<std::string>{"vmnic0", "vmnic1"}));
}

TEST(PortsetNames, CountAgainstCapacityAndLength) {
  Bytes two;
  PutU32(two, 2);
  PutText(two, "vs0", kPortsetNameLen);
  PutText(two, "dvs1", kPortsetNameLen);
  std::vector<std::string> names;
  ASSERT_EQ(ReadPortsetNames(two.data(), two.size(), 2, &names), nullptr);
  EXPECT_EQ(names, (std::vector<std::string>{"vs0", "dvs1"}));
  EXPECT_STREQ(ReadPortsetNames(two.data(), two.size(), 1, &names), "more portsets returned than asked for");
  // One byte less cuts off only padding of the second name. The text "dvs1" is still complete, yet
  // the reply is refused, because the length is checked against whole fields.
  EXPECT_STREQ(ReadPortsetNames(two.data(), two.size() - 1, 2, &names), "portsets beyond the reply");
}

}  // namespace
}  // namespace ozn::exporter::bonds
