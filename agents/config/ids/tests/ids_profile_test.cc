// The profile store on a temporary directory: signature lists and profile
// references to rule files, tenant configurations against a golden file,
// which tenants a pass creates and deletes, and the bounded tenant ids.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agents/config/ids/ids_profile.h"
#include "agents/config/ids/ids_signatures.h"
#include "agents/config/ids/tests/ids_test_support.h"
#include "common/testing/log_capture.h"

namespace CfgAgent::testing {
namespace {

namespace fs = std::filesystem;

const std::string kWeb = "alert tcp any any -> any 80 (msg:\"web\"; sid:10; rev:1;)";
const std::string kDns = "alert udp any any -> any 53 (msg:\"dns\"; sid:20; rev:2;)";
const std::vector<Sig> kSigs = {
    {10, 1, "YWxlcnQgdGNwIGFueSBhbnkgLT4gYW55IDgwIChtc2c6IndlYiI7IHNpZDoxMDsgcmV2OjE7KQ=="},
    {20, 2, "YWxlcnQgdWRwIGFueSBhbnkgLT4gYW55IDUzIChtc2c6ImRucyI7IHNpZDoyMDsgcmV2OjI7KQ=="},
};

class IdsProfileTest : public ::testing::Test {
 protected:
  IdsProfileTest() : level_(cfgAgentIdsLogLevel, LEVEL_DEBUG), dir_("ids-profile") {
    store_->Initialize(RuleDir(), ConfDir(), dir_.file("dump"));
  }
  std::string RuleDir() const { return dir_.file("rules"); }
  std::string ConfDir() const { return dir_.file("conf"); }
  // Profiles named 1..n, each with the given references.
  void AddProfiles(int n, const std::string& refs = "10:1") {
    for (int i = 1; i <= n; ++i) store_->UpdateProfileAttr(ProfileName(i), refs);
  }
  std::vector<std::string> Ops() {
    TenantOps ops;
    store_->Finalize(ops);
    std::vector<std::string> out;
    for (const auto& op : ops) {
      out.push_back((op.op == TENANT_CREATE ? "create " : "delete ") + std::to_string(op.tenantId) + " " +
                    fs::path(op.file).stem().string());
    }
    return out;
  }

  ozn::testing::ScopedLevel level_;
  ozn::testing::TempDir dir_;
  boost::intrusive_ptr<IDSProfile> store_{new IDSProfile};
};

TEST_F(IdsProfileTest, SignaturesResolveIntoRuleFilesAndTenantConfigMatchesGolden) {
  uint32_t count = 0;
  store_->UpdateProfileAttr(ProfileName(1), "10:1,20:2,30");
  // Written before any signature: an empty rule file.
  EXPECT_EQ(ReadText(store_->RuleFile(ProfileName(1))), "");
  ASSERT_TRUE(store_->UpdateSignatureMap(SignatureList(kSigs), count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(ReadText(store_->RuleFile(ProfileName(1))), kWeb + "\n" + kDns + "\n");

  std::string golden = ReadText(IDS_GOLDEN_DIR "/tenant.yaml");
  for (auto [marker, value] : {std::pair{std::string("<RULES>"), RuleDir()}, {std::string("<CONF>"), ConfDir()}}) {
    for (size_t at = golden.find(marker); at != std::string::npos; at = golden.find(marker)) {
      golden.replace(at, marker.size(), value);
    }
  }
  EXPECT_EQ(ReadText(store_->ConfigFile(ProfileName(1))), golden);

  // The directories the store had to make are its group's only.
  struct stat st {};
  ASSERT_EQ(::stat(RuleDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  store_->SetClassificationConfig("config classification: web,Web,2\n");
  EXPECT_EQ(ReadText(ConfDir() + "/classification.config"), "config classification: web,Web,2\n");

  store_->DumpProfile(ProfileName(1));
  EXPECT_EQ(ReadText(dir_.file("dump/dump_" + ProfileName(1) + ".txt")), "");  // no dump directory made
  fs::create_directory(dir_.file("dump"));
  store_->DumpProfile(ProfileName(1));
  store_->DumpSignatures();
  EXPECT_EQ(ReadText(dir_.file("dump/dump_" + ProfileName(1) + ".txt")), "10,1\n20,2\n");
  EXPECT_EQ(ReadText(dir_.file("dump/dump_ids_sigs.txt")), kWeb + "\n" + kDns + "\n");
}

TEST_F(IdsProfileTest, MalformedSignatureListsLeaveTheMapAsItWas) {
  uint32_t count = 0;
  ASSERT_TRUE(store_->UpdateSignatureMap(SignatureList(kSigs), count));
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> bad = {
      {"empty", ""},
      {"not an array", "{\"sid\": 1}"},
      {"not JSON", "[{\"sid\": 1,"},
      {"no rev", "[{\"sid\": 3, \"signature\": \"YQ==\"}]"},
      {"sid as text", "[{\"sid\": \"3\", \"rev\": 1, \"signature\": \"YQ==\"}]"},
      {"signature as number", "[{\"sid\": 3, \"rev\": 1, \"signature\": 5}]"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(store_->UpdateSignatureMap(c.text, count));
    EXPECT_EQ(store_->signatures().size(), 2u);
  }
  // Zero ids and non-objects are passed over; the rest is the new map.
  ASSERT_TRUE(store_->UpdateSignatureMap(
      "[7, {\"sid\": 0, \"rev\": 1, \"signature\": \"YQ==\"}, {\"sid\": 4, \"rev\": 1, \"signature\": \"YWJj\"}]",
      count));
  EXPECT_EQ(store_->signatures(), (SignatureMap{{{4, 1}, "abc"}}));
}

TEST(IdsSignatureTextTest, Base64AndReferences) {
  const std::vector<std::pair<std::string, std::string>> base64 = {
      {"YWJj", "abc"}, {"YWI=", "ab"}, {"YQ==", "a"}, {"YWI", "ab"}, {"YWJj*YWJj", "abc"}, {"", ""}};
  for (const auto& [in, out] : base64) EXPECT_EQ(DecodeBase64(in), out) << in;
  EXPECT_EQ(ParseSignatureRefs("10:1,20:2,30"), (SigKeySet{{10, 1}, {20, 2}}));
  EXPECT_EQ(ParseSignatureRefs("1:2:3,x,5:6:,,7:8"), (SigKeySet{{5, 6}, {7, 8}}));
}

TEST_F(IdsProfileTest, FinalizeCreatesDeletesAndReplacesTenants) {
  AddProfiles(3);
  EXPECT_EQ(Ops(), (std::vector<std::string>{"create 3 " + ProfileName(1), "create 4 " + ProfileName(2),
                                             "create 5 " + ProfileName(3)}));
  EXPECT_TRUE(Ops().empty());

  // An engine that holds a stranger's tenant and one of ours.
  store_->Synchronize({{"stranger", 3}, {ProfileName(1), 4}});
  store_->UpdateProfileAttr(ProfileName(1), "20:2");
  EXPECT_EQ(Ops(), (std::vector<std::string>{"delete 3 stranger", "delete 4 " + ProfileName(1),
                                             "create 5 " + ProfileName(1)}));
  EXPECT_EQ(store_->tenants(), (TenantTable{{ProfileName(1), 5}}));

  // A deleted profile loses its files and its tenant.
  store_->DeleteProfile(ProfileName(1));
  EXPECT_FALSE(fs::exists(store_->RuleFile(ProfileName(1))));
  EXPECT_FALSE(fs::exists(store_->ConfigFile(ProfileName(1))));
  EXPECT_EQ(Ops(), (std::vector<std::string>{"delete 5 " + ProfileName(1)}));

  // Deleting the signatures object deletes every profile with references.
  uint32_t count = 0;
  store_->ClearSignatures(count);
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(store_->profiles().empty());
}

TEST_F(IdsProfileTest, TenantIdsRunOutWithoutHangingAndComeBack) {
  TenantTable full;
  for (uint32_t id = kFirstTenantId; id <= kLastTenantId; ++id) full["t" + std::to_string(id)] = id;
  EXPECT_EQ(store_->AllocateTenantId(full), kNoTenantId);

  // Every id held by a stranger the engine still has at this pass: the
  // strangers go, the profile waits for the next pass, logged.
  store_->Synchronize(full);
  ozn::testing::LogCapture log;
  AddProfiles(1);
  TenantOps ops;
  EXPECT_FALSE(store_->Finalize(ops));
  EXPECT_NE(log.Stop().find("No free tenant id for profile " + ProfileName(1)), std::string::npos);
  EXPECT_EQ(ops.size(), full.size());
  for (const auto& op : ops) EXPECT_EQ(op.op, TENANT_DELETE);

  ops.clear();
  EXPECT_TRUE(store_->Finalize(ops));
  EXPECT_EQ(ops, (TenantOps{{TENANT_CREATE, store_->ConfigFile(ProfileName(1)), 3}}));
}

TEST_F(IdsProfileTest, PersistRewritesFilesOnlyWhenTheRuleDirectoryIsEmptyOrGone) {
  AddProfiles(2);
  store_->SetClassificationConfig("classes\n");
  fs::remove_all(RuleDir());
  fs::remove_all(ConfDir());
  store_->Persist();
  for (int i = 1; i <= 2; ++i) {
    EXPECT_TRUE(fs::exists(store_->RuleFile(ProfileName(i))));
    EXPECT_TRUE(fs::exists(store_->ConfigFile(ProfileName(i))));
  }
  EXPECT_EQ(ReadText(ConfDir() + "/classification.config"), "classes\n");

  fs::remove(store_->ConfigFile(ProfileName(1)));
  store_->Persist();  // rule files still there: nothing is rewritten
  EXPECT_FALSE(fs::exists(store_->ConfigFile(ProfileName(1))));
}

}  // namespace
}  // namespace CfgAgent::testing
