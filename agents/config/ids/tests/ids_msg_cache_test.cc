// The IDS message cache fed store rows as the dispatcher hands them: which
// flags each batch leaves, what a failing row does to the batch, and the
// gzip signature file inflated into the profile store.
#include <gtest/gtest.h>

#include <mutex>

#include "agents/config/ids/ids_msg_cache.h"
#include "agents/config/ids/tests/ids_test_support.h"
#include "common/testing/log_capture.h"

namespace CfgAgent::testing {
namespace {

// Gives each test a new cache whose configuration, rule and dump paths lie in a temporary
// directory of its own.
class IdsMsgCacheTest : public ::testing::Test {
 protected:
  IdsMsgCacheTest() : level_(cfgAgentIdsLogLevel, LEVEL_DEBUG), dir_("ids-cache") {
    cache_->initialize(dir_.file("conf"), dir_.file("rules"), dir_.file("dump"));
  }
  // Feeds one batch and returns the flags it left. Clearing them afterwards ties each result to a
  // single batch, while mode, barrier number and profiles carry over to the next call.
  uint32_t Apply(const UpdateList& rows, bool fullSync = false) {
    cache_->UpdateDesiredState(rows, fullSync);
    const uint32_t flags = cache_->GetFlags();
    cache_->ClearFlags();
    return flags;
  }

  ozn::testing::ScopedLevel level_;
  ozn::testing::TempDir dir_;
  // Declared before the cache, which is given its address: members are destroyed in reverse order,
  // so the mutex outlives the fixture's reference to the cache.
  std::mutex lock_;
  boost::intrusive_ptr<IDSMsgCache> cache_{new IDSMsgCache(&lock_, nullptr)};
};

TEST_F(IdsMsgCacheTest, BatchesSetTheirFlags) {
  struct Case {
    const char* name;
    UpdateList rows;
    bool fullSync;
    uint32_t flags;
    uint32_t status;
  };
  // The order matters, since all cases run against one cache. "same mode again" expects no flag
  // only because the case before it already enabled host 5, and "delete of the host" needs the
  // mode still enabled to see a change.
  const std::vector<Case> cases = {
      {"empty full sync", {}, true, IDS_FLAG_RESYNC, IDS_STATUS_DISABLED},
      {"barrier only", {BarrierRow(41)}, false, IDS_FLAG_BARRIER, IDS_STATUS_DISABLED},
      {"host enables", {HostRow(5, IDS_STATUS_ENABLED)}, false, IDS_FLAG_MODE, IDS_STATUS_ENABLED},
      {"same mode again", {HostRow(5, IDS_STATUS_ENABLED)}, false, 0, IDS_STATUS_ENABLED},
      {"delete of another host", {HostRow(6, 0, OPERATION_DELETE)}, false, 0, IDS_STATUS_ENABLED},
      // The delete comes first though listed last: the write stands.
      {"write then delete", {HostRow(5, IDS_STATUS_ENABLED), HostRow(5, 0, OPERATION_DELETE)}, false, IDS_FLAG_MODE,
       IDS_STATUS_ENABLED},
      {"delete of the host", {HostRow(5, 0, OPERATION_DELETE)}, false, IDS_FLAG_MODE, IDS_STATUS_DISABLED},
      {"syslog unchanged still flags", {SyslogRow(false)}, false, IDS_FLAG_SYSLOG, IDS_STATUS_DISABLED},
      {"profile", {ProfileRow(1, "10:1")}, false, IDS_FLAG_PROFILES, IDS_STATUS_DISABLED},
      {"profile without IDS key", {ProfileRow(2, "10:1", OPERATION_UPDATE, "APP_ID")}, false, 0,
       IDS_STATUS_DISABLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Apply(c.rows, c.fullSync), c.flags);
    EXPECT_EQ(cache_->hostIdsStatus(), c.status);
  }
  // Still the number from the second case, as no later batch carries a barrier. Profile 2 is
  // missing here because its attribute had another key.
  EXPECT_EQ(cache_->barrierNumber(), 41u);
  EXPECT_EQ(cache_->profileStore().profiles(), (std::set<std::string>{ProfileName(1)}));
}

TEST_F(IdsMsgCacheTest, FailingRowsEndTheBatchAndKeepWhatCameBefore) {
  VelkDBUpdateMsg brokenBarrier = BarrierRow(1);
  // Both bytes have the varint continuation bit set and nothing follows, so protobuf finds no
  // complete field tag and parsing fails.
  brokenBarrier.propertyValue = "\xff\xff";
  v::ContextProfileMsg twoValues;
  auto* attr = twoValues.add_attribute();
  attr->set_context_attribute_key("IDS");
  attr->add_value()->set_str_value("10:1");
  attr->add_value()->set_str_value("20:2");
  const VelkDBUpdateMsg badProfile{v::CONTEXT_PROFILE, SerializeUuid(1, 1), OPERATION_UPDATE, 0,
                                   twoValues.SerializeAsString()};
  struct Case {
    const char* name;
    VelkDBUpdateMsg row;
    uint32_t flags;  // of the rows before it
  };
  // The signatures row leaves its own flag even though its data can't be inflated; the other two
  // failing rows leave none.
  for (const Case& c : std::vector<Case>{
           {"barrier that does not parse", brokenBarrier, IDS_FLAG_SYSLOG},
           {"IDS attribute of two values", badProfile, IDS_FLAG_SYSLOG},
           {"signatures that are not gzip", SignaturesRow("plain text"), IDS_FLAG_SYSLOG | IDS_FLAG_SIGNATURES}}) {
    SCOPED_TRACE(c.name);
    ozn::testing::LogCapture log;
    // The failing row sits between two good ones: the syslog flag shows that earlier work is kept,
    // and barrier 77 shows that later rows are not reached.
    EXPECT_EQ(Apply({SyslogRow(true), c.row, BarrierRow(77)}), c.flags);
    EXPECT_NE(log.Stop().find("ids: Failed to update idsMsgCache, prepare failure"), std::string::npos);
    EXPECT_NE(cache_->barrierNumber(), 77u);
  }
  ozn::testing::LogCapture log;
  // An unknown object type is logged and passed over, unlike the rows above, which fail the batch.
  EXPECT_EQ(Apply({{999, SerializeUuid(1, 1), OPERATION_UPDATE, 0, ""}}), 0u);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("ids: unexpected velkdb object type 999"), std::string::npos);
  EXPECT_NE(text.find("No relevant config in update, do nothing"), std::string::npos);
}

TEST_F(IdsMsgCacheTest, GzipSignatureFileIsInflatedIntoProfiles) {
  // Bigger than one inflate window, so the output comes in several windows.
  std::string list = "[";
  // Each entry takes 40 characters plus the digits of its id, about 89,000 in all with the commas,
  // which is over the 65,536 checked below.
  for (uint32_t sid = 1; sid <= 2000; ++sid) {
    if (sid > 1) list += ",";
    list += "{\"sid\": " + std::to_string(sid) + ", \"rev\": 1, \"signature\": \"YWJj\"}";
  }
  list += "]";
  ASSERT_GT(list.size(), 32768u * 2);
  EXPECT_EQ(DecompressSignatureFile(Gzip(list)), list);
  // A truncated stream gives an empty string, not the part that could be inflated.
  EXPECT_EQ(DecompressSignatureFile(Gzip(list).substr(0, 100)), "");  // cut short
  EXPECT_EQ(DecompressSignatureFile(""), "");

  // The profile arrives before any signature exists, so the signatures row has to resolve its
  // references later; that is why the next batch also sets the profiles flag. Of the three
  // references, 3000:1 is beyond the 2000 listed and adds no line, leaving two lines of "abc", the
  // decoded "YWJj".
  Apply({ProfileRow(1, "1:1,2000:1,3000:1")});
  EXPECT_EQ(Apply({SignaturesRow(Gzip(list), "classes\n")}), IDS_FLAG_SIGNATURES | IDS_FLAG_PROFILES);
  EXPECT_EQ(cache_->profileStore().signatures().size(), 2000u);
  EXPECT_EQ(ReadText(cache_->profileStore().RuleFile(ProfileName(1))), "abc\nabc\n");
  EXPECT_EQ(ReadText(dir_.file("conf/classification.config")), "classes\n");

  // The signatures object deleted: the profile with it.
  EXPECT_EQ(Apply({SignaturesRow("", "", OPERATION_DELETE)}), IDS_FLAG_SIGNATURES | IDS_FLAG_PROFILES);
  EXPECT_TRUE(cache_->profileStore().profiles().empty());
}

}  // namespace
}  // namespace CfgAgent::testing
