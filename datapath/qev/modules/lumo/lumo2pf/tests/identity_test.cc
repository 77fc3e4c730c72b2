// User-to-SID mappings through the table: added and removed on a VM's
// filter, measured and read back, and the engine's answers as statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "hxk/status.h"
#include "lumo2pf/lumo2pf.h"
#include "lumo_pf/pf_glue.h"

namespace lumo::testing {
namespace {

using Sid = std::array<uint8_t, 72>;

// A second filter, standing for a VM, is registered on top of what the engine fixture sets up, and
// the commands run against it: 81 adds or removes a mapping, 82 reads the mappings back and 83
// measures them.
class IdentityCommandsTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    const uint8_t vm[16] = {0xa1};
    ASSERT_EQ(PFRegisterFilter(&vm_, "nic-aaaa00000001", vm, 1), HXK_OK);
  }
  void TearDown() override {
    // vm_ stays null when registration failed in SetUp, and then there is nothing to unregister.
    // The VM's filter goes before the engine fixture is torn down.
    if (vm_) {
      EXPECT_EQ(PFUnregisterFilter(vm_), HXK_OK);
    }
    EngineFixture::TearDown();
  }
  struct Reply {
    uint32_t rc, status;
  };
  // The length is passed apart from the body so that a test can claim fewer bytes than it holds.
  // The status starts as 0xffffffff, which shows when a command left it unwritten.
  Reply Run(uint32_t command, std::vector<uint8_t>& body, uint32_t len) {
    Reply r{0, 0xffffffff};
    r.rc = LUMOToPFIoctl(vm_, command, body.data(), len, &r.status);
    return r;
  }
  Reply Run(uint32_t command, std::vector<uint8_t>& body) { return Run(command, body, uint32_t(body.size())); }
  // Four words come first (the second is the operation, 0 to add and 1 to remove), then the user's
  // SID at 16 and the group SIDs from 88 on, 72 bytes each. Two groups make 88 + 144 = 232 bytes.
  static std::vector<uint8_t> SetBody(uint32_t op, const Sid& user, const std::vector<Sid>& sids, uint32_t corr) {
    std::vector<uint8_t> b(88 + 72 * sids.size());
    uint32_t head[4] = {0, op, uint32_t(sids.size()), corr};
    memcpy(b.data(), head, sizeof head);
    memcpy(b.data() + 16, user.data(), 72);
    for (size_t i = 0; i < sids.size(); ++i) memcpy(b.data() + 88 + 72 * i, sids[i].data(), 72);
    return b;
  }
  // The count goes at 4 and the size at 8 of an 84-byte header, with the entries behind it. The
  // 0xcc filling shows which bytes a reply left untouched.
  static std::vector<uint8_t> GetBody(uint32_t count, uint32_t size, size_t room) {
    std::vector<uint8_t> b(84 + room, 0xcc);
    uint32_t head[3] = {0, count, size};
    memcpy(b.data(), head, sizeof head);
    return b;
  }
  static uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
  }
  // Entries and bytes the VM's mappings take (command 83).
  std::pair<uint32_t, uint32_t> Size() {
    auto b = GetBody(0, 0, 0);
    EXPECT_EQ(Run(83, b).rc, HXK_OK);
    return {U32(b, 4), U32(b, 8)};
  }

  pf_filter_glue* vm_ = nullptr;
  Sid alice_ = MakeSid(1001), bob_ = MakeSid(1002);
  Sid admins_ = MakeSid(512), users_ = MakeSid(513);
};

TEST_F(IdentityCommandsTest, MappingsAddedReadBackAndRemoved) {
  auto a = SetBody(0, alice_, {admins_, users_}, 41);
  ASSERT_EQ(Run(81, a).rc, HXK_OK);
  auto b = SetBody(0, bob_, {users_}, 42);
  ASSERT_EQ(Run(81, b).rc, HXK_OK);
  auto [count, size] = Size();
  EXPECT_EQ(count, 2u);
  // An entry takes 92 bytes plus 72 for each group: 236 for alice with two groups and 164 for bob
  // with one, 400 together.
  ASSERT_EQ(size, (92u + 2 * 72) + (92u + 72));

  // Read into a body with room to spare: the part after the entries is zero.
  auto get = GetBody(count, size, size + 16);
  Reply r = Run(82, get);
  ASSERT_EQ(r.rc, HXK_OK);
  EXPECT_EQ(U32(get, 0), 0u);
  EXPECT_EQ(U32(get, 4), 2u);
  EXPECT_EQ(U32(get, 8), size);
  std::vector<Sid> users;
  // Entries vary in length, so each one's group count, at offset 4, gives the step to the next.
  // The order in which users come back is not assumed: the id at offset 16 is checked against the
  // user SID found at 20.
  for (size_t at = 84; at < 84 + size;) {
    uint32_t nsid = U32(get, at + 4);
    Sid uid;
    memcpy(uid.data(), get.data() + at + 20, 72);
    users.push_back(uid);
    EXPECT_EQ(U32(get, at + 16), uid == alice_ ? 41u : 42u);
    at += 92 + 72 * nsid;
  }
  EXPECT_EQ(users.size(), 2u);
  EXPECT_NE(std::find(users.begin(), users.end(), alice_), users.end());
  EXPECT_EQ(get[84 + size], 0xcc);  // nothing written past the size asked for

  // Removal names only the user and lists no groups; the whole entry goes, which leaves bob's 164
  // bytes.
  auto del = SetBody(1, alice_, {}, 0);
  ASSERT_EQ(Run(81, del).rc, HXK_OK);
  EXPECT_EQ(Size(), std::make_pair(1u, 92u + 72));
}

TEST_F(IdentityCommandsTest, RefusalsAndTheEnginesAnswers) {
  auto two = SetBody(0, alice_, {admins_, users_}, 1);
  auto bad_op = SetBody(2, alice_, {}, 1);
  auto huge = GetBody(1, 0xffffffff, 0);  // would wrap to 83 bytes in 32 bits
  auto header = GetBody(0, 0, 0);
  struct Case {
    uint32_t command;
    std::vector<uint8_t>* body;
    // The length claimed to the command, not the vector's size. The first case announces two
    // groups, which need 232 bytes, but claims 160.
    uint32_t len;
    uint32_t status;
    const char* log;
  } cases[] = {
      {81, &two, 88 + 72, kCmdBufferTooSmall,
       "LUMOConversionSetUid2SidMapping: input buffer too small. buffer size : 160 less than header size : 232"},
      {81, &bad_op, 88, kCmdInvalidArgument, "LUMOConversionSetUid2SidMapping: invalid command : 2"},
      {82, &huge, 84, kCmdBufferTooSmall, "less than header size : 4294967379"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    Reply r = Run(c.command, *c.body, c.len);
    EXPECT_EQ(r.rc, HXK_FAILURE);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(LogCount(c.log), 1u);
  }
  // The refused requests must not have left a partial mapping behind.
  EXPECT_EQ(Size(), std::make_pair(0u, 0u));

  // Entries that no longer fit the size measured: the engine's 28 is a
  // buffer too small for the library, not "no ruleset".
  auto a = SetBody(0, alice_, {admins_}, 1);
  ASSERT_EQ(Run(81, a).rc, HXK_OK);
  auto get = GetBody(1, 92 + 72 - 1, 92 + 72 - 1);
  Reply r = Run(82, get);
  EXPECT_EQ(r.rc, HXK_FAILURE);
  EXPECT_EQ(r.status, kCmdBufferTooSmall);
  EXPECT_EQ(LogCount("LUMOConversionGetUid2SidMapping : failed to get uid to sid mapping: 28"), 1u);

  // A filter without its mapping table answers 12: out of memory.
  pfi_kif* kif = PFKif(vm_);
  pf_hash_table* table = kif->uid2sid;
  // The table is taken away for one command only and put back before anything else, teardown
  // included, uses the filter.
  kif->uid2sid = nullptr;
  r = Run(81, a);
  kif->uid2sid = table;
  EXPECT_EQ(r.status, kCmdOutOfMemory);
  EXPECT_EQ(LogCount("LUMOConversionSetUid2SidMapping : failed to  add uid to sid mapping: 12"), 1u);
  r = Run(83, header);
  EXPECT_EQ(r.rc, HXK_OK);
}

}  // namespace
}  // namespace lumo::testing
