// Port profiles read into the kernel records of the three filter features,
// and the time-service check against a host script written by the test.
#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>
#include <google/protobuf/text_format.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "agents/config/dfw/dfw_filter_feature.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_ntp_config.h"
#include "agents/config/runtime/logger.h"
#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"

namespace CfgAgent::testing {
namespace {

using LumoFirewall::FWFloodCfg_t;
using LumoFirewall::FWInstTimeout_;

// Checks how port profiles written as protobuf text become the records of the flood, session timer
// and DNS features, and how the time-service check reads a script's output. The profile tests call
// parseProfile directly and compare the whole record, so a field that should have stayed at its
// default is noticed as well. The script tests write a small shell script into a temporary
// directory and point the check at it. Error lines are part of the expected result, so each table
// case opens a log capture of its own and does not see the lines of the case before.
ProfileMsg Profile(const std::string& text) {
  ProfileMsg profile;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &profile)) << text;
  return profile;
}

// The order here fixes the order of the expected lists: the four limits, the two SYN cache fields,
// the two spoofing fields, then zeroCounters. Enabling the SYN cache sets the fifth word and
// leaves its bucket count at 0.
std::vector<uint32_t> Words(const FWFloodCfg_t& r) {
  return {r.udpLimit, r.icmpLimit, r.tcpHalfOpenLimit, r.otherLimit, r.synCache,
          r.synCacheBuckets, r.ackSpoof, r.rstSpoof, r.zeroCounters};
}

class DfwProfileTest : public ::testing::Test {
 protected:
  ozn::testing::ScopedLevel level_{cfgAgentDfwLogLevel, LEVEL_TRACE};
};

// A bad profile is expected to give nine zeros, the error line and the error code together; a good
// one must log neither.
struct FloodCase {
  const char* profile;
  std::vector<uint32_t> words;
  bool bad;
};

TEST_F(DfwProfileTest, FloodProfilesGiveTheirWordsAndBadOnesTheDefault) {
  const std::vector<uint32_t> none(9, 0);
  // The limit lies at the top bit: 2147483647 is still taken, while 2147483648 is refused and the
  // whole record goes back to zeros. A limit under a missing or different profile type is refused
  // in the same way.
  const FloodCase cases[] = {
      {"profile_type: DFW_FLOOD dfw_flood_profile { udp_active_flow_limit: 100 }", {100, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"profile_type: DFW_FLOOD dfw_flood_profile { udp_active_flow_limit: 1 icmp_active_flow_limit: 2 "
       "tcp_half_open_conn_limit: 3 other_active_conn_limit: 4 enable_syncache: true enable_ack_spoofing: true "
       "enable_rst_spoofing: true }",
       {1, 2, 3, 4, 1, 0, 1, 1, 0},
       false},
      {"profile_type: DFW_FLOOD dfw_flood_profile { tcp_half_open_conn_limit: 2147483647 }",
       {0, 0, 2147483647, 0, 0, 0, 0, 0, 0},
       false},
      {"profile_type: DFW_FLOOD dfw_flood_profile {}", none, false},
      // The kernel would read these limits as "leave as it is".
      {"profile_type: DFW_FLOOD dfw_flood_profile { udp_active_flow_limit: 2147483648 }", none, true},
      {"profile_type: DFW_FLOOD dfw_flood_profile { other_active_conn_limit: 4294967295 }", none, true},
      {"profile_type: DFW_FLOOD", none, true},
      {"profile_type: DFW_DNS dfw_flood_profile { udp_active_flow_limit: 5 }", none, true},
      {"dfw_flood_profile { udp_active_flow_limit: 5 }", none, true},
  };
  // One feature object parses all the cases, so a value carried over from one profile to the next
  // would show up, for instance in the empty profile that follows 2147483647.
  DfwFloodFeature feature(nullptr, nullptr);
  for (const FloodCase& c : cases) {
    ozn::testing::LogCapture log;
    EXPECT_EQ(Words(feature.parseProfile(Profile(c.profile))), c.words) << c.profile;
    const std::string text = log.Stop();
    EXPECT_EQ(text.find("dfw: bad flood profile ") != std::string::npos, c.bad) << c.profile << "\n" << text;
    EXPECT_EQ(text.find(R"(errorCode="LCP01153")") != std::string::npos, c.bad) << c.profile;
  }
}

TEST_F(DfwProfileTest, SessionTimersReplaceOnlyTheirSlotsAndSetOnlyTheElevenFlags) {
  DfwTimeoutFeature feature(nullptr, nullptr);
  const uint32_t defaults[LumoFirewall::FW_TIMEOUT_COUNT] = {120, 30,     43200,  120, 45, 20,  60,  30,
                                                             60,  20,     10,     60,  30, 60,  30,  10,
                                                             200000, 270000, 0, 60, 600, 600, 120};
  // Checks each slot, not just the changed one. The valid flag depends on the slot's position
  // alone: it is 1 for the slots a profile can set and 0 behind them, whether or not the profile
  // named a value.
  auto expect = [&](const FWInstTimeout_& record, unsigned changed, uint32_t value, const char* what) {
    for (unsigned slot = 0; slot < LumoFirewall::FW_TIMEOUT_COUNT; ++slot) {
      EXPECT_EQ(record.value[slot], slot == changed ? value : defaults[slot]) << what << " slot " << slot;
      EXPECT_EQ(record.valid[slot], slot < kProfileTimeoutCount ? 1 : 0) << what << " slot " << slot;
    }
    EXPECT_EQ(record.zero115, 0);
  };
  // tcp_established is slot 2, so 3600 takes the place of 43200 and the other slots keep their
  // defaults.
  expect(feature.parseProfile(Profile("profile_type: DFW_SESSION_TIMER dfw_session_timer_profile "
                                      "{ tcp_established: 3600 }")),
         2, 3600, "established");
  // A timer explicitly set to 0 is a value and not a missing field: slot 10 goes from its default
  // of 10 to 0.
  expect(feature.parseProfile(Profile("profile_type: DFW_SESSION_TIMER dfw_session_timer_profile "
                                      "{ icmp_error_reply: 0 }")),
         10, 0, "last profile slot");
  for (const char* bad : {"profile_type: DFW_SESSION_TIMER", "profile_type: DFW_FLOOD dfw_session_timer_profile {}"}) {
    ozn::testing::LogCapture log;
    // Index 99 lies past the defaults listed above, so no slot is expected to change. A bad
    // profile thus yields the plain defaults, with the same valid flags as a good one.
    expect(feature.parseProfile(Profile(bad)), 99, 0, bad);
    const std::string text = log.Stop();
    EXPECT_NE(text.find("dfw: bad session timeout profile "), std::string::npos) << text;
    EXPECT_NE(text.find(R"(errorCode="LCP01153")"), std::string::npos) << text;
  }
}

struct DnsCase {
  const char* profile;
  TTLConfig record;
  const char* badPart;  // the debug text in the error line; null: no error
};

TEST_F(DfwProfileTest, DnsProfilesGiveTheirModeAndTimeToLive) {
  const TTLConfig automatic{TTLConfig::AUTO, 0};
  // A time to live counts only in the mode that uses it: 9 is dropped under the automatic mode and
  // 300 is kept under DFW_DNS_USE_TTL. That mode without a time falls back to automatic and is no
  // error, whereas a missing ttl_type is one.
  const DnsCase cases[] = {
      {"profile_type: DFW_DNS dfw_dns_profile { ttl_msg { ttl_type: DFW_DNS_AUTO ttl: 9 } }", automatic, nullptr},
      {"profile_type: DFW_DNS dfw_dns_profile { ttl_msg { ttl_type: DFW_DNS_NEVER_EXPIRE } }",
       {TTLConfig::NEVER_EXPIRE, 0},
       nullptr},
      {"profile_type: DFW_DNS dfw_dns_profile { ttl_msg { ttl_type: DFW_DNS_USE_TTL ttl: 300 } }",
       {TTLConfig::USE_TTL, 300},
       nullptr},
      {"profile_type: DFW_DNS dfw_dns_profile { ttl_msg { ttl_type: DFW_DNS_USE_TTL } }", automatic, nullptr},
      {"profile_type: DFW_DNS dfw_dns_profile { ttl_msg { ttl_type: DFW_DNS_TTL_INVALID ttl: 5 } }", automatic,
       nullptr},
      {"profile_type: DFW_DNS dfw_dns_profile { ttl_msg { ttl: 5 } }", automatic, "dfw: bad dns profile ttl: 5"},
      {"profile_type: DFW_DNS dfw_dns_profile { }", automatic, "dfw: bad dns profile \n"},
      {"profile_type: DFW_DNS", automatic, "dfw: bad dns profile profile_type: DFW_DNS"},
  };
  DfwDnsProfileConfigFeature feature(nullptr, nullptr);
  for (const DnsCase& c : cases) {
    ozn::testing::LogCapture log;
    EXPECT_EQ(feature.parseProfile(Profile(c.profile)), c.record) << c.profile;
    const std::string text = log.Stop();
    if (c.badPart != nullptr) {
      EXPECT_NE(text.find(c.badPart), std::string::npos) << c.profile << "\n" << text;
      EXPECT_NE(text.find(R"(errorCode="LCP01153")"), std::string::npos) << c.profile;
    } else {
      // The success line is expected for the fallback cases too, so in the log they cannot be told
      // from a profile that asked for the automatic mode.
      EXPECT_EQ(text.find("LCP01153"), std::string::npos) << c.profile << "\n" << text;
      EXPECT_NE(text.find("dfw: successfully parsed ttl config flag : "), std::string::npos) << text;
    }
  }
}

// The host script as the check runs it: its first output character counts.
class DfwNtpTest : public DfwProfileTest {
 protected:
  // The path is the same on each call, so a new script replaces the previous one in the test's
  // directory. Without the execute bit the script could not be started by its path.
  std::string Script(const std::string& body) {
    const std::string path = dir_.file("check_ntp_cfg.sh");
    ozn::testing::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  ozn::testing::TempDir dir_{"dfw-ntp"};
};

struct NtpCase {
  const char* body;
  bool working;
  const char* line;
};

TEST_F(DfwNtpTest, TheFirstOutputCharacterDecides) {
  // A nonzero digit means working, even with more text behind it and a failing exit status, as
  // 7abc with exit 3 shows. In 01 the leading 0 decides, and a leading blank or no output at all
  // is invalid.
  const NtpCase cases[] = {
      {"echo 1", true, nullptr},
      {"printf 7abc; exit 3", true, nullptr},
      {"echo 0", false, "dfw: ntp is not cofigured/working"},
      {"echo 01", false, "dfw: ntp is not cofigured/working"},
      {"exit 0", false, "dfw: Invalid ntp config command output  err:"},
      {"echo yes", false, "dfw: Invalid ntp config command output y err:"},
      {"echo ' 1'", false, "dfw: Invalid ntp config command output   err:"},
  };
  for (const NtpCase& c : cases) {
    boost::intrusive_ptr<DfwNtpConfig> ntp(new DfwNtpConfig(Script(c.body)));
    ozn::testing::LogCapture log;
    EXPECT_EQ(ntp->IsNtpWorking(), c.working) << c.body;
    const std::string text = log.Stop();
    if (c.line == nullptr) {
      EXPECT_EQ(text.find("dfw: "), std::string::npos) << c.body << "\n" << text;
    } else {
      EXPECT_NE(text.find(c.line), std::string::npos) << c.body << "\n" << text;
    }
    // A plain 0 is a proper answer that says no, so it logs its line without the error code. The
    // code is expected just for output that cannot be read as an answer.
    const bool invalid = c.line != nullptr && std::string(c.line).find("Invalid") != std::string::npos;
    EXPECT_EQ(text.find(R"(errorCode="LCP01163")") != std::string::npos, invalid)
        << c.body << "\n" << text;
  }
}

TEST_F(DfwNtpTest, EveryQuestionRunsTheScriptAgain) {
  // The script prints this file, so rewriting the file changes the answer without touching the
  // script. The second question must see the 0; a remembered result would still say true.
  const std::string state = dir_.file("state");
  ozn::testing::WriteFile(state, "1");
  boost::intrusive_ptr<DfwNtpConfig> ntp(new DfwNtpConfig(Script("cat " + state)));
  EXPECT_TRUE(ntp->IsNtpWorking());
  ozn::testing::WriteFile(state, "0");
  EXPECT_FALSE(ntp->IsNtpWorking());
}

TEST_F(DfwNtpTest, AScriptThatCannotRunIsNoTimeService) {
  boost::intrusive_ptr<DfwNtpConfig> ntp(new DfwNtpConfig(dir_.file("missing.sh")));
  ozn::testing::LogCapture log;
  // A script that cannot be run gives false, the same answer as a script that prints 0; the log
  // line is what tells the two apart.
  EXPECT_FALSE(ntp->IsNtpWorking());
  const std::string text = log.Stop();
  EXPECT_NE(text.find("dfw: failed to run the ntp config command"), std::string::npos) << text;
}

TEST_F(DfwNtpTest, StartKeepsAPositiveIntervalAndChecksOnce) {
  const std::string runs = dir_.file("runs");
  // Each run leaves one x behind, which lets the test count the runs after the loop.
  const std::string script = Script("echo x >> " + runs + "; echo 1");
  // Intervals below 1 are replaced by 5 and logged as invalid, so 0 and -3 both become 5, while 7
  // is kept.
  for (const auto& [given, kept] : {std::pair{0, 5}, {-3, 5}, {7, 7}}) {
    boost::intrusive_ptr<DfwNtpConfig> ntp(new DfwNtpConfig(script));
    ozn::testing::LogCapture log;
    ntp->Start(given);
    const std::string text = log.Stop();
    EXPECT_EQ(ntp->QueryInterval(), kept);
    EXPECT_EQ(text.find("dfw: Invalid Ntp query interval") != std::string::npos, given < 1) << text;
    EXPECT_NE(text.find("dfw: setting  Ntp query interval to " + std::to_string(kept)), std::string::npos) << text;
    EXPECT_NE(text.find("dfw: initial state of NTP: true"), std::string::npos) << text;
    ntp->Stop();
    EXPECT_FALSE(ntp->Running());
  }
  // Three starts leave three lines: Start runs the check once by itself, and asking for the
  // interval or stopping does not run it again.
  EXPECT_EQ(ozn::testing::ReadFile(runs), "x\nx\nx\n");
}

}  // namespace
}  // namespace CfgAgent::testing
