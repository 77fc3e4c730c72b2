// The span configuration against a host program's packet-filter table
// device and its VM list: span rows through the message cache to the
// exclude tables read back from the device, the include tables switched on
// and off, and the running VMs revalidated after each change.
//
// The rule library keeps one descriptor of the device for the process, so
// every test talks to the one host of the suite, in order.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "agents/config/dfw/dfw_filter_repo.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_msg_cache.h"
#include "agents/config/dfw/dfw_span_config.h"
#include "agents/config/dfw/dfw_text.h"
#include "agents/config/dfw/tests/dfw_rows.h"
#include "agents/config/runtime/logger.h"
#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "lumofw/lumofw.h"
#include "platform/hxktest/host_suite.h"

namespace CfgAgent::testing {
namespace {

// The same VM id in two spellings: dashed for the host configuration and vNIC names, and spaced,
// with a dash after the eighth byte, for the VM list and filter records.
constexpr const char* kVm1 = "4201abcd-0000-1111-2222-333344445555";
constexpr const char* kVm1Spaced = "42 01 ab cd 00 00 11 11-22 22 33 33 44 44 55 55";
constexpr const char* kVm2Spaced = "42 02 ab cd 00 00 11 11-22 22 33 33 44 44 55 55";
// A vNIC is named by its VM's dashed id, a dot and the vNIC index in three digits, so index 1
// gives ".001".
constexpr const char* kVm1Nic0 = "4201abcd-0000-1111-2222-333344445555.000";
constexpr const char* kVm1Nic1 = "4201abcd-0000-1111-2222-333344445555.001";

// Counts matches that do not overlap, since the search resumes behind the last one. The sought
// text must not be empty, or the position would not advance.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

FilterRecord Filter(const char* vm, uint32_t index, const char* agent = kDfwAgentName) {
  FilterRecord r;
  r.info.filterName = std::string("nic-") + std::to_string(index) + "." + agent;
  r.info.agentName = agent;
  r.info.vmUuid = vm;
  r.info.vnicIndex = index;
  return r;
}

// The length the device gives for an agent's exclude table; -errno when it
// has none.
long KernelTableLength(const char* agent) {
  struct [[gnu::packed]] {
    char agent[40];
    uint32_t length;
  } request{};
  // The terminator is not copied; the zeroed request supplies it, as long as the name is shorter
  // than the 40-byte field.
  std::memcpy(request.agent, agent, std::strlen(agent));
  // A negative errno keeps a missing table, -ENOENT, apart from a table that exists with length 0.
  if (ZAZ_Ioctl(3, &request) != 0) return -errno;
  return request.length;
}

class DfwSpanConfigTest : public hxk::test::HostSuite<DfwSpanConfigTest> {
 public:
  static constexpr char kHostName[] = "dfw-span";
  static std::string HostConfig() {
    // The first VM has two ports, the second of them with index 1, and the other VM has one. The
    // revalidation counts in the tests rest on these two VMs.
    return std::string("portsets:\n  - name: vs0\n    ports: [{name: vmnic0, uplink: true}, {name: vm1.eth0, vm: ") +
           kVm1 + "},\n            {name: vm1.eth1, vm: " + kVm1 +
           ", index: 1}, {name: vm2.eth0, vm: 4202abcd-0000-1111-2222-333344445555}]\n";
  }

 protected:
  void SetUp() override {
    HostSuite::SetUp();
    // A test may leave its own list behind, or none after removing it, and the host outlives the
    // test, so the link is put back first.
    Script("");
  }

  // The host's own VM list, or one of the test's.
  void Script(const std::string& text) {
    const std::string bin = host_->root() + "/bin";
    std::filesystem::create_directories(bin);
    // Removing comes first because a symlink cannot be created over an existing name, and writing
    // to the old link could change the script it points to.
    std::filesystem::remove(bin + "/lumo_vm_list.sh");
    if (text.empty()) {
      std::filesystem::create_symlink(HOSTSCRIPT_PATH, bin + "/lumo_vm_list.sh");
      return;
    }
    // The text becomes a printf format inside single quotes: a backslash and n turn into a line
    // break there, and a quote or percent sign must not occur in it.
    ozn::testing::WriteFile(bin + "/lumo_vm_list.sh", "#!/bin/sh\nprintf '" + text + "'\n");
    std::filesystem::permissions(bin + "/lumo_vm_list.sh", std::filesystem::perms::owner_all);
  }

  // Type 0 is the firewall agent's table and 1 service insertion's. A table that cannot be read
  // fails the test but lets it go on.
  DfwSpanConfig::Vnics Kernel(uint32_t type) {
    DfwSpanConfig::Vnics vnics;
    EXPECT_TRUE(DfwSpanConfig::ReadExcludeTable(type, vnics));
    return vnics;
  }

  ozn::testing::ScopedLevel level_{cfgAgentDfwLogLevel, LEVEL_TRACE};
  // Each test gets a new application while the device keeps its tables, so what one test writes
  // there is still present for the next. The two references below need app_ to be initialised
  // before them.
  boost::intrusive_ptr<DfwMain> app_{new DfwMain(nullptr, nullptr, nullptr, nullptr)};
  DfwSpanConfig& span_ = *app_->GetSpanConfig();
  DfwMsgCache& cache_ = *app_->GetMsgCache();
};

// First of the suite: the host has never had an exclude table.
TEST_F(DfwSpanConfigTest, InitSetsBothAgentsOnANewHostAndRevalidatesEveryVmTwice) {
  ozn::testing::LogCapture log;
  // A table missing from the device is no error: the read returns true and leaves the caller's set
  // as it was, which the filled set shows.
  DfwSpanConfig::Vnics vnics{"left over"};
  EXPECT_TRUE(DfwSpanConfig::ReadExcludeTable(0, vnics));
  EXPECT_EQ(vnics, DfwSpanConfig::Vnics{"left over"});
  EXPECT_EQ(KernelTableLength(kSiAgentName), -ENOENT);

  EXPECT_FALSE(span_.DfwEnabled());
  EXPECT_TRUE(span_.Init());
  const std::string text = log.Stop();
  EXPECT_TRUE(span_.DfwEnabled() && span_.SiEnabled());
  EXPECT_NE(text.find("dfw: kernel exclude table is not initialized"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "dfw: inctbl size 15, entry size 12"), 2u);
  for (const char* line :
       {"dfw: set default pktfil include table of talvor-sfw",
        "dfw: clear pktfil exclude table of talvor-sfw", "dfw: set default pktfil include table of talvor-si",
        "dfw: clear pktfil exclude table of talvor-si"})
    EXPECT_EQ(Count(text, line), 1u) << line << "\n" << text;
  EXPECT_EQ(Count(text, std::string("dfw: Revalidated VM ") + kVm1Spaced + " of world id 1000\n"), 2u) << text;
  EXPECT_EQ(Count(text, std::string("dfw: Revalidated VM ") + kVm2Spaced + " of world id 1001\n"), 2u) << text;
  // Length 0 where the device answered -ENOENT before: after Init the table exists and is empty.
  EXPECT_EQ(KernelTableLength(kDfwAgentName), 0);
  EXPECT_EQ(KernelTableLength(kSiAgentName), 0);
  EXPECT_TRUE(Kernel(1).empty());
}

// A span's exclusion list through the message cache: VIFs with a filter go
// into the kernel's table, the others are only remembered; an unchanged
// list is written again; an emptied one leaves a table of length 0.
TEST_F(DfwSpanConfigTest, SpanExclusionsReachTheKernelExcludeTable) {
  // vif-1 and vif-2 get filters on the first VM's vNICs 0 and 1; vif-3 and vif-7 get none, which
  // decides below what reaches the kernel.
  app_->GetFilterRepo()->SetFilters(0, {{"vif-1", Filter(kVm1Spaced, 0)}, {"vif-2", Filter(kVm1Spaced, 1)}});
  namespace v = talvor::ozn::velkdb;

  ozn::testing::LogCapture noFilter;
  cache_.UpdateDesiredState({Span(v::ConfigSpanMsg::DISTRIBUTED_FIREWALL, {"vif-7"}, false)}, false);
  std::string text = noFilter.Stop();
  EXPECT_TRUE(span_.IsVifExcluded("vif-7", 0));
  EXPECT_TRUE(span_.IsVifExcluded("vif-7", 2)) << "type 2 reads the firewall's";
  EXPECT_FALSE(span_.IsFilterExcluded("vif-7", 0));
  EXPECT_EQ(text.find("dfw: writing kernel exclude table"), std::string::npos) << text;
  EXPECT_EQ(text.find("dfw: Revalidated VM"), std::string::npos) << text;

  ozn::testing::LogCapture add;
  cache_.UpdateDesiredState({Span(v::ConfigSpanMsg::DISTRIBUTED_FIREWALL, {"vif-1", "vif-3"}, false)}, false);
  text = add.Stop();
  EXPECT_EQ(Kernel(0), DfwSpanConfig::Vnics{kVm1Nic0});
  EXPECT_TRUE(span_.IsFilterExcluded("vif-1", 0));
  // The new list replaces the former one instead of adding to it.
  EXPECT_FALSE(span_.IsVifExcluded("vif-7", 0));
  EXPECT_TRUE(span_.IsVifExcluded("vif-3", 0));
  // Two VIFs are listed but just vif-1 has a filter, so one entry goes to the kernel.
  EXPECT_NE(text.find("dfw: Excluded 2 vifs and actual 1 (dfw)filters"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "dfw: Revalidated VM"), 4u) << text;

  ozn::testing::LogCapture again;
  cache_.UpdateDesiredState({Span(v::ConfigSpanMsg::DISTRIBUTED_FIREWALL, {"vif-1", "vif-3"}, false)}, false);
  text = again.Stop();
  EXPECT_NE(text.find(std::string("dfw: vnic ") + kVm1Nic0 + " is already excluded"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "dfw: Revalidated VM"), 4u) << text;
  EXPECT_EQ(Kernel(0), DfwSpanConfig::Vnics{kVm1Nic0});

  cache_.UpdateDesiredState({Span(v::ConfigSpanMsg::DISTRIBUTED_FIREWALL, {}, false)}, false);
  EXPECT_EQ(KernelTableLength(kDfwAgentName), 0);
  EXPECT_FALSE(span_.IsFilterExcluded("vif-1", 0));
  // The stale entry must go: for a known type the result replaces the caller's set, even when the
  // result is empty.
  DfwSpanConfig::Vifs components{"stale"};
  span_.GetRuleComponents(components, 0);
  EXPECT_TRUE(components.empty());
}

// The filter repository's newly seen filters of excluded VIFs; the other
// agent's table is left alone.
TEST_F(DfwSpanConfigTest, ExcludedFiltersJoinTheAgentsTable) {
  EXPECT_TRUE(span_.ExcludeFilters({{"vif-2", Filter(kVm1Spaced, 1, kSiAgentName)}}, 1));
  // A second call adds to what the first one wrote. The vNICs are kept as a set, so adding index 1
  // before index 0 makes no difference to the comparison.
  EXPECT_TRUE(span_.ExcludeFilters({{"vif-1", Filter(kVm1Spaced, 0, kSiAgentName)}}, 1));
  EXPECT_EQ(Kernel(1), (DfwSpanConfig::Vnics{kVm1Nic0, kVm1Nic1}));
  EXPECT_TRUE(Kernel(0).empty());
  EXPECT_TRUE(span_.IsFilterExcluded("vif-2", 1));
  EXPECT_FALSE(span_.IsFilterExcluded("vif-2", 0));

  ozn::testing::LogCapture log;
  // For types 7 and 5 the calls with a bool result return false, and GetRuleComponents leaves the
  // caller's set untouched.
  EXPECT_FALSE(span_.ExcludeFilters({{"vif-9", Filter("not a uuid", 0)}}, 7));
  EXPECT_FALSE(span_.IsVifExcluded("vif-9", 5));
  DfwSpanConfig::Vifs components{"kept"};
  span_.GetRuleComponents(components, 5);
  EXPECT_EQ(components, DfwSpanConfig::Vifs{"kept"});
  span_.GetRuleComponents(components, 2);
  EXPECT_EQ(components, DfwSpanConfig::Vifs{"kept"}) << "type 2 selects no collection";
  EXPECT_EQ(Count(log.Stop(), "dfw: Invalid RuleComponentType"), 3u);

  ozn::testing::LogCapture bad;
  // A filter whose VM id does not parse is logged and passed over; the call still succeeds and the
  // two earlier entries stay.
  EXPECT_TRUE(span_.ExcludeFilters({{"vif-9", Filter("not a uuid", 0, kSiAgentName)}}, 1));
  EXPECT_NE(bad.Stop().find("dfw: bad uuid of filter nic-0.talvor-si: not a uuid"), std::string::npos);
  EXPECT_EQ(Kernel(1).size(), 2u);
  // Empties the table on the device, which would otherwise carry both vNICs into later tests.
  EXPECT_TRUE(span_.ReplaceExcludeTable(1, {}));
}

// Exclude-everything spans switch the agent's include table; the status
// query follows; a second switch to the same state sends nothing.
TEST_F(DfwSpanConfigTest, ExcludeAllSpansSwitchTheAgentAndTheStatusFollows) {
  namespace v = talvor::ozn::velkdb;
  // Both agents are switched on before the capture starts, so Init's own lines do not enter the
  // counts.
  ASSERT_TRUE(span_.Init());
  ozn::testing::LogCapture log;
  cache_.UpdateDesiredState({Span(v::ConfigSpanMsg::DISTRIBUTED_FIREWALL, {}, true)}, false);
  // Preset to the opposite of the expected status, so the query has to write it.
  bool enabled = true;
  span_.GetFirewallStatus(enabled);
  EXPECT_FALSE(enabled);
  // The span has switched the firewall off already; the single "Disable DFW" line counted below
  // shows that this call changes nothing.
  span_.DisableDfw();
  cache_.UpdateDesiredState({Span(v::ConfigSpanMsg::DISTRIBUTED_FIREWALL, {}, false)}, false);
  span_.GetFirewallStatus(enabled);
  EXPECT_TRUE(enabled);
  span_.EnableDfw();
  span_.DisableSi();
  span_.EnableSi();
  const std::string text = log.Stop();
  for (const char* line : {"dfw: Disable DFW", "dfw: clear pktfil include table of talvor-sfw", "dfw: Enable DFW",
                           "dfw: set default pktfil include table of talvor-sfw", "dfw: Disable SI", "dfw: Enable SI",
                           "dfw: clear pktfil include table of talvor-si"})
    EXPECT_EQ(Count(text, line), 1u) << line << "\n" << text;
  EXPECT_EQ(Count(text, "dfw: Revalidated VM"), 16u) << "four switches, two VMs, twice each";
}

// The VM list's lines as the script gives them, and what revalidating them
// gives.
TEST_F(DfwSpanConfigTest, VmListLinesAndTheRevalidationResult) {
  struct Case {
    std::string output;
    // Counted by distinct VM id: two lines with id 1000 give 1, and a last line without a line
    // break is still read.
    size_t vms;
    const char* error;
  } cases[] = {
      {std::string("1000:") + kVm1Spaced + "\\n1001:" + kVm2Spaced + "\\n", 2, nullptr},
      {std::string("1000:") + kVm2Spaced + "\\n1000:" + kVm1Spaced, 1, nullptr},
      {std::string("x7:") + kVm1Spaced + "\\n", 0, "dfw: Invalid vmId x7"},
      {"7:\\n", 0, "dfw: VM uuid () is invalid"},
      {std::string(kVm1Spaced) + "\\n", 0, "errorCode=\"LCP01145\""},
      {"99999999999:" + std::string(kVm1Spaced) + "\\n", 0, "errorCode=\"LCP01145\""},
      {"7:42 01 zz\\n", 0, "errorCode=\"LCP01146\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Script(c.output);
    ozn::testing::LogCapture log;
    DfwSpanConfig::Vms vms;
    // A bad line is dropped with its log line and does not fail the read, so this holds for the
    // cases that give no VM too.
    EXPECT_TRUE(DfwSpanConfig::ReadRunningVms(vms));
    EXPECT_EQ(vms.size(), c.vms);
    const std::string text = log.Stop();
    if (c.error != nullptr) {
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
  }
  Script(std::string("1000:") + kVm1Spaced + "\\n");
  DfwSpanConfig::Vms vms;
  ASSERT_TRUE(DfwSpanConfig::ReadRunningVms(vms));
  EXPECT_EQ(vms.at(1000)[0], 0x42);
  EXPECT_EQ(vms.at(1000)[1], 0x01);
  EXPECT_TRUE(span_.RevalidateRunningVms());

  ozn::testing::LogCapture log;
  Script("1000:42 0f ab cd 00 00 11 11-22 22 33 33 44 44 55 55\\n");
  EXPECT_FALSE(span_.RevalidateRunningVms()) << "a VM the host does not have";
  Script("\\n");
  EXPECT_TRUE(span_.RevalidateRunningVms()) << "no VM";
  // No script at all is a failure, unlike a script that lists nothing. SetUp puts the link back
  // for the next test of the suite.
  std::filesystem::remove(host_->root() + "/bin/lumo_vm_list.sh");
  EXPECT_FALSE(span_.RevalidateRunningVms());
  const std::string text = log.Stop();
  // The one unknown VM is reported twice, in line with the two revalidations per VM counted in the
  // other tests.
  EXPECT_EQ(Count(text, "errorCode=\"LCP01147\""), 2u) << text;
  EXPECT_NE(text.find("dfw: Failed to find running vms."), std::string::npos);
}

// Exclude tables as the device may give them back.
TEST(DfwExcludeTableTest, MalformedDeviceRepliesStopTheWalk) {
  ozn::testing::ScopedLevel level{cfgAgentDfwLogLevel, LEVEL_TRACE};
  // One entry: its type in byte 0, the length 20 from byte 1, then 20 bytes that open with the VM
  // id. 3 + 20 makes the 23 bytes.
  uint8_t entry[23] = {1, 20, 0, 0x42, 0x01};
  auto table = [&](std::initializer_list<std::pair<size_t, uint8_t>> edits, size_t entries) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < entries; ++i) bytes.insert(bytes.end(), entry, entry + sizeof entry);
    // Edits come after the entries are laid out, so offsets count from the start of the table: 23
    // is the second entry's type byte and 1 the first one's length.
    for (auto [at, value] : edits) bytes[at] = value;
    return bytes;
  };
  // The edit at 23 + 19 = 42 makes the second entry differ from the first; without it the set
  // would hold one vNIC instead of two. In the short case 40 bytes leave 17 for the second entry,
  // too few for its 23.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t keep;  // bytes of it handed over
    bool ok;
    size_t vnics;
    const char* line;
  } cases[] = {
      {"two entries, one vNIC", table({{23 + 19, 3}}, 2), 46, true, 2, "Found total of 2 vnics"},
      {"a short last entry", table({}, 2), 40, false, 1, "#2 exclude table entry has invalid length 20"},
      {"a length past the end", table({{1, 0xff}}, 1), 23, false, 0, "#1 exclude table entry has invalid length 255"},
      {"a wrong type", table({{23, 2}}, 2), 46, false, 1, "#2 exclude table entry has invalid type 2"},
      {"two bytes", table({}, 1), 2, false, 0, "errorCode=\"LCP01141\""},
  };
  for (const Case& c : cases) {
    ozn::testing::LogCapture log;
    DfwSpanConfig::Vnics vnics;
    EXPECT_EQ(DfwSpanConfig::ParseExcludeTable(c.bytes.data(), c.keep, vnics), c.ok) << c.what;
    // Entries read before the bad one are kept, so an error in the second entry still leaves 1.
    EXPECT_EQ(vnics.size(), c.vnics) << c.what;
    const std::string text = log.Stop();
    EXPECT_NE(text.find(c.line), std::string::npos) << c.what << "\n" << text;
  }
}

}  // namespace
}  // namespace CfgAgent::testing
