// The module's frame: sizes by host memory and parameters, the flow cap,
// and a start that fails part way leaving nothing behind.
#include <filesystem>

#include "common/testing/temp_dir.h"
#include "ipfix_fixture.h"

namespace ozn::ipfix::testing {
namespace {

// Checks the module's start, its limits and its failure path through log lines, counters and live
// heaps. The first test builds a new host for each pair of memory size and parameters, loads the
// module and looks for the sizes it logged; the other two use the shared fixture and unload its
// module first, so that they can load it again on their own terms. The flow cap is checked with
// more distinct flows than there are records, the failed start by occupying a name the module
// needs and freeing it afterwards.
size_t Count(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

TEST(IpfixFrameTest, SizesFollowHostMemoryAndParameters) {
  const struct {
    uint64_t memoryGB;
    std::vector<std::string> params;
    // Each text must be in exactly one log line, so a message that is missing fails the case and
    // so does one logged twice. The refused table sizes 3000 and 2097152 both expect the default
    // for 32 GB, 8192, to be used after all.
    std::vector<std::string> lines;
  } cases[] = {
      {32, {}, {"ipfixFlowMaxCount: 262144, ipfixHashTableSize: 8192.", "Ipfix hashTableSize:8192"}},
      {33, {}, {"ipfixFlowMaxCount: 1048576, ipfixHashTableSize: 32768."}},
      {257, {}, {"ipfixFlowMaxCount: 4194304, ipfixHashTableSize: 131072."}},
      {32, {"ipfixHashTableSize=3000"}, {"Invalid hash table size for oznt-ipfix: 3000It must be power of 2.",
                                          "Ipfix hashTableSize:8192"}},
      {32, {"ipfixHashTableSize=2097152"}, {"User specified ipfixHashTableSize(2097152) is too large",
                                            "Ipfix hashTableSize:8192"}},
      {32, {"ipfixHashTableSize=4096"}, {"Use user specified ipfixHashTableSize: 4096.", "Ipfix hashTableSize:4096"}},
      {32, {"ipfixFlowCount=1000"}, {"User specified ipfixFlowCount is 1000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.memoryGB << " GB " << ::testing::PrintToString(c.params));
    ozn::testing::TempDir root("ipfix-frame");
    hxk::HostConfig config;
    config.root = root.path();
    config.manualClock = true;
    config.trapPanics = true;
    // The shift is done in 64 bits: 257 GB is 275951648768 bytes, which a 32-bit value could not
    // hold.
    config.machineMemory = c.memoryGB << 30;
    hxk::Host host(config);
    hxk::Host::Scope scope(host);
    std::string error;
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc"}) ASSERT_EQ(host.load(m, {}, &error), HXK_OK) << error;
    ASSERT_EQ(host.load("oznt-ipfix", c.params, &error), HXK_OK) << error;
    for (const std::string& l : c.lines) EXPECT_EQ(Count(host.logLines(), l), 1u) << l;
    // Unloading comes before the two checks below, as memory the loaded modules still hold would
    // otherwise count as leaked.
    EXPECT_EQ(host.unloadAll(&error), HXK_OK) << error;
    EXPECT_TRUE(host.takeLeaks().empty());
    EXPECT_TRUE(host.takePanics().empty());
  }
}

TEST_F(IpfixTest, TheFlowCountCapsTheRecords) {
  ASSERT_EQ(host().unload("oznt-ipfix"), HXK_OK);
  Load("oznt-ipfix", {"ipfixFlowCount=10"});
  CollectorSocket c;
  ASSERT_EQ(Configure(vm1_, PortProp(15, 60, 100000, IPFIX_PROP_FLAG_NO_UPLINK, {c.Where()})), HXK_OK);
  // Twelve source ports, 1000 to 1011, make twelve flows. The first ten take all the records; each
  // of the last two counts once as an allocation error and once as a sampling error. With the
  // no-uplink flag each packet is recorded at one place only.
  for (uint16_t i = 0; i < 12; ++i) Send(vm1_, vm2_, Tcp(static_cast<uint16_t>(1000 + i), 80));
  IpfixStats s = PortStats("1001");
  EXPECT_EQ(s.flows, 10u);
  EXPECT_EQ(s.allocerrors, 2u);
  EXPECT_EQ(s.sampleerrors, 2u);
}

TEST_F(IpfixTest, AStartThatFailsPartWayLeavesNothingBehind) {
  ASSERT_EQ(host().unload("oznt-ipfix"), HXK_OK);
  // The flow attribute taken: the start fails at that step.
  hxk_PktAttrHandle taken = 0;
  ASSERT_EQ(hxk_PktAttrRegister("com.talvor.net.ipfix.flow", 1, 77, &taken), HXK_OK);
  std::string error;
  EXPECT_NE(host().load("oznt-ipfix", {}, &error), HXK_OK);
  EXPECT_EQ(LogCount("ipfixFlowPktAttr acquire failed"), 1u);
  EXPECT_EQ(LogCount("oznt-ipfix module initialization failed"), 1u);
  // A heap under the module's name is a failure whatever its use, even one with nothing allocated
  // in it.
  for (auto& [name, used] : host().liveHeaps()) EXPECT_NE(name, "oznt-ipfix");
  EXPECT_FALSE(std::filesystem::exists(root() / "dev" / "ipfix"));
  // The name must be free before the load below, or that start would fail at the same step again.
  ASSERT_EQ(hxk_PktAttrDeregister(taken), HXK_OK);
  // Everything registered before the failing step went again: a second
  // start makes it all anew.
  Load("oznt-ipfix");
  CollectorSocket c;
  EXPECT_EQ(Configure(vm1_, PortProp(15, 60, 100000, 0, {c.Where()})), HXK_OK);
}

}  // namespace
}  // namespace ozn::ipfix::testing
