// Router instances: the INSTANCE LIST bytes and DAD references of adds,
// deletes and full synchronisations, then the same messages taken by the
// router module in a running hxkhost, read back through libgnrb.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "agents/config/router/gnr_instance.h"
#include "agents/config/router/tests/gnr_port_fixture.h"
#include "agents/config/runtime/dataplane_hxklink.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/gnl2_peer.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"
#include "common/testing/wait.h"
#include "gnrbmgmt/gnrhxk.h"
#include "hxk/status.h"
#include "mgmt/gnrb/tests/router_host_suite.h"

namespace CfgAgent {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ozn::testing::Eventually;

const UuidMsg kRouter = Uuid(0x0123456789abcdefull, 0xfedcba9876543210ull);
const UuidMsg kProfile = Uuid(0xdd, 1);
// The left half of kRouter, 0x0123456789abcdef, gives the first 16 hex digits here and the right
// half the last 16, so the two constants have to change together.
constexpr char kRouterText[] = "01234567-89ab-cdef-fedc-ba9876543210";
// Expected in the DAD reference of a router whose profile is absent or unknown: the reference is
// still made, with an all-zero id.
constexpr char kNoProfile[] = "00000000-0000-0000-0000-000000000000";

// Without a profile the field is left unset, not set to a zero id.
v3::LogRouterConfigMsg RouterMsg(uint32_t gnrId, bool withProfile) {
  v3::LogRouterConfigMsg r;
  *r.mutable_id() = kRouter;
  r.set_gnr_id(gnrId);
  if (withProfile) *r.mutable_dad_profile_id() = kProfile;
  return r;
}

// 85 bytes: the header and operation, the id text from 12, zeros to 75,
// then the DAD fields.
Bytes Expected(const std::string& head, const std::string& tail) {
  // The head is 12 bytes, 2+2+2+2+4. Its first length, 0x55, is the whole message of 85 bytes; the
  // second, 0x4d, is 77, what remains after the first 8.
  Bytes b = Hex(head);
  b.insert(b.end(), kRouterText, kRouterText + 36);
  // The id text ends at 12 + 36 = 48, and 28 zeros fill the 64-byte name field up to 76. The tail
  // then adds 1 + 4 + 4 = 9 bytes, which makes 85.
  b.resize(76, 0);
  const Bytes t = Hex(tail);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

class GnrInstanceTest : public ::testing::Test {
 protected:
  GnrInstanceTest() : host_(store_.l3()), instances_("l3", store_.l3(), host_) {
    // Puts kProfile in the L3 table so that an add can resolve it. The three values come back as
    // the tail 02 00000003 00000001 in the add test and as 2, 3 and 1 in the log test.
    v3::DadProfileConfigMsg dad;
    *dad.mutable_dad_profile_id() = kProfile;
    dad.set_dad_mode(v3::DadProfileConfigMsg::DAD_STRICT);
    dad.set_wait_time(3);
    dad.set_ns_retries(1);
    store_.L3(DAD_PROFILE_CONFIG, kProfile, dad);
  }
  // Declaration order matters: host_ and instances_ are built from the store's L3 table, and
  // instances_ from host_ as well.
  GnrStore store_;
  RecordingHost host_;
  GnrInstances instances_;
};

TEST_F(GnrInstanceTest, AddsCarryTheDadProfileAndDeletesZeros) {
  const std::string profileText = UuidMsgToString(kProfile);
  // The delete case uses a router that does name a profile, to show that its DAD fields still go
  // as zeros and that the reference is dropped by router id alone.
  struct Case {
    const char* what;
    v3::LogRouterConfigMsg router;
    bool add;
    Bytes bytes;
    std::string ref;
  } cases[] = {
      {"add with a strict profile", RouterMsg(5000, true), true,
       Expected("0008 0055 0001 004d 00001388", "02 00000003 00000001"),
       "dad " + profileText + " " + kRouterText},
      {"delete", RouterMsg(5000, true), false, Expected("0008 0055 0002 004d 00001388", "00 00000000 00000000"),
       std::string("undad ") + kRouterText},
      {"add without a profile", RouterMsg(7, false), true,
       Expected("0008 0055 0001 004d 00000007", "00 00000000 00000000"),
       std::string("dad ") + kNoProfile + " " + kRouterText},
  };
  // A profile the cache lacks is the same as none.
  v3::LogRouterConfigMsg unknown = RouterMsg(7, false);
  *unknown.mutable_dad_profile_id() = Uuid(0xdd, 2);
  for (const Case& c : cases) {
    // The host only appends, so both lists are emptied before each case to hold the results of one
    // call.
    host_.sent.clear();
    host_.refs.clear();
    instances_.UpdateLogicalRouters({c.router}, c.add);
    ASSERT_EQ(host_.sent.size(), 1u) << c.what;
    EXPECT_EQ(host_.sent[0], c.bytes) << c.what;
    EXPECT_EQ(host_.refs, std::vector<std::string>{c.ref}) << c.what;
  }
  host_.sent.clear();
  host_.refs.clear();
  instances_.UpdateLogicalRouters({unknown}, true);
  // Both the bytes and the reference equal those of the case without a profile: the reference
  // carries the zero id, not the id the router asked for.
  EXPECT_EQ(host_.sent, std::vector<Bytes>{cases[2].bytes});
  EXPECT_EQ(host_.refs, std::vector<std::string>{cases[2].ref});
}

TEST_F(GnrInstanceTest, TheAddLogsTheDadValuesSent) {
  ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
  ozn::testing::LogCapture log;
  instances_.UpdateLogicalRouters({RouterMsg(5000, true)}, true);
  const std::string text = log.Stop();
  EXPECT_NE(text.find(std::string("l3: LR ") + kRouterText + " (gnr 5000) add"), std::string::npos) << text;
  EXPECT_NE(text.find("DAD Config: " + UuidMsgToString(kProfile) + ", 3, 1"), std::string::npos) << text;
  EXPECT_NE(text.find("GNRInsAddPB2TLV->GnrInstanceEntry dadMode: 2, waitTime: 3, maxRetries: 1"), std::string::npos)
      << text;
}

TEST_F(GnrInstanceTest, AFullSyncAddsEveryRouterBetweenTheMarkers) {
  // Even with no routers both markers go out, the last byte being 00 for the start and 01 for the
  // end.
  instances_.FullSyncLogicalRouters({});
  EXPECT_EQ(host_.sent, (std::vector<Bytes>{Hex("000b 0005 00"), Hex("000b 0005 01")}));
  host_.sent.clear();
  instances_.FullSyncLogicalRouters({RouterMsg(1, false), RouterMsg(2, true)});
  // Stops the test on a wrong count, as the lines below index up to sent[3].
  ASSERT_EQ(host_.sent.size(), 4u);
  EXPECT_EQ(host_.sent[0], Hex("000b 0005 00"));
  // The router id is the 32-bit field at offset 8 and the operation the 16-bit field at offset 4,
  // as in the heads given to Expected. Routers keep the order of the list.
  EXPECT_EQ(Gnl2Peer::Get32(host_.sent[1].data() + 8), 1u);
  EXPECT_EQ(Gnl2Peer::Get32(host_.sent[2].data() + 8), 2u);
  EXPECT_EQ(Gnl2Peer::Get16(host_.sent[2].data() + 4), GNR_INSTANCE_ADD);
  EXPECT_EQ(host_.sent[3], Hex("000b 0005 01"));
}

TEST(GnrInstanceNameTest, ANameIsCutTo63CharactersAndNulFilled) {
  const std::string longName(80, 'x');
  // The name field covers bytes 12 to 75. Of the 80 characters 63 fill bytes 12 to 74, which
  // leaves byte 75 for the closing NUL. The caller owns the returned buffer and releases it with
  // free.
  uint8_t* m = BuildInstanceList(GNR_INSTANCE_ADD, 1, longName, v3::DadProfileConfigMsg());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m + 12), 63), longName.substr(0, 63));
  EXPECT_EQ(m[12 + 63], 0);
  std::free(m);
}

// The module's side: an add makes the instance, an add again (an update)
// keeps the one instance, a delete removes it.
class GnrInstanceModuleTest : public hxk::test::HostSuite<GnrInstanceModuleTest> {
 public:
  static constexpr char kHostName[] = "gnr-instance";
  static std::string HostConfig() { return gnrbtest::RouterHostConfig(); }
};

// The module's record of the instance, or none.
std::optional<GnrhxkInstance> Held(const char* name) {
  GnrhxkInstance* inst = nullptr;
  // A failed call and an absent instance both come back as none, so callers can poll on
  // has_value().
  if (GNRHXK_GetInstance(name, &inst) != 0) return std::nullopt;
  // The record is copied out first because the pointer must not be used after the release.
  GnrhxkInstance copy = *inst;
  GNRHXK_ReleaseInstance(inst);
  return copy;
}

TEST_F(GnrInstanceModuleTest, CreateUpdateAndDeleteReachTheModule) {
  ScopedWorkers workers(2, 6);
  GnrStore store;
  boost::intrusive_ptr<VelkdbClient> client(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
  boost::intrusive_ptr<L3App> app = StartL3App(store.cache(), client.get());
  // The link comes up asynchronously, so nothing is sent until it is connected.
  ASSERT_TRUE(LinkUp(*app));
  // Given the app, the host passes each message on to it and its own `sent` list stays empty.
  RecordingHost host(store.l3(), app.get());
  GnrInstances instances("l3", store.l3(), host);

  // Returns -1 when the list can't be read, so that a failed call is not mistaken for the empty
  // list the delete waits for.
  auto count = [] {
    GnrhxkList* list = nullptr;
    if (GNRHXK_GetInstances(&list) != 0) return -1;
    const int n = static_cast<int>(list->count);
    GNRHXK_ReleaseInstances(list);
    return n;
  };
  instances.UpdateLogicalRouters({RouterMsg(5000, false)}, true);
  // The module takes the message in its own time, hence the polling; on a timeout the host's error
  // output is printed.
  ASSERT_TRUE(Eventually([&] { return Held(kRouterText).has_value(); }, 30s)) << host_->err();
  // The unary plus hands EXPECT_EQ a plain value, where the field itself would be bound by
  // reference.
  EXPECT_EQ(+Held(kRouterText)->routerId, 5000u);
  // An update is an add again; the delete after it shows both were taken.
  instances.UpdateLogicalRouters({RouterMsg(5000, true)}, true);
  EXPECT_EQ(count(), 1);
  instances.UpdateLogicalRouters({RouterMsg(5000, true)}, false);
  EXPECT_TRUE(Eventually([&] { return count() == 0; }, 30s)) << host_->err();
  EXPECT_FALSE(Held(kRouterText).has_value());
  app->Stop();
}

}  // namespace
}  // namespace CfgAgent
