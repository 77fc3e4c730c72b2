// Bridge clusters, their nodes and the local transport node, configured by
// the device's commands as the agent's library sends them and read back
// from the objects and the local-node report.
#include <string>
#include <vector>

#include "gnr_bridge_ha.h"
#include "gnrb_dev_call.h"
#include "gnrb_request.h"
#include "gnrb_tables_fixture.h"

namespace gnrbtest {
namespace {

// Commands and their request fields.
constexpr uint32_t kClusters = 88, kNodes = 91, kClusterAdd = 89, kClusterDel = 90, kNodeAdd = 92, kNodeDel = 93, kLocalSet = 99,
                   kLocalClear = 100, kLocalGet = 101, kFlushStart = 102, kFlushComplete = 103, kProfile = 105,
                   kDebug = 106;
// Byte offsets into a request. The MAC and the host switch share 128 because node commands carry
// the one and local-node commands the other.
constexpr uint32_t kReqNode = 64, kReqMac = 128, kReqHostSwitch = 128, kReqBfdPort = 192, kReqCpAddr = 208,
                   kReqLabels = 212, kReqVerbose = 276;

// The ids differ in their first group only, so a comparison has to look at the start of the id to
// tell them apart.
const std::string kC1 = "11111111-2222-3333-4444-555555555555", kC2 = "aaaaaaaa-2222-3333-4444-555555555555",
                  kC3 = "bbbbbbbb-2222-3333-4444-555555555555";
// The cluster and node records.
constexpr uint32_t kClusterRecord = 183, kRecAgg = 72, kRecHistory = 76, kRecNodes = 172, kRecEnabled = 178,
                   kRecProbe = 179, kNodeRecord = 71, kRecMac = 64, kRecLocal = 70;

// Copies the bytes out because record fields are not aligned: the probe interval sits at 179, and
// a second node record starts at 71. A read past the reply gives zero, so tests check the produced
// length before they trust a zero field.
template <typename T>
T At(const DevReply& d, uint32_t off) {
  T v{};
  if (off + sizeof v <= d.out.size()) std::memcpy(&v, d.out.data() + off, sizeof v);
  return v;
}

const std::string kMe = "0a0b0c0d-0000-0000-0000-000000000001", kPeer = "0a0b0c0d-0000-0000-0000-000000000002";

// Each test starts with an initialised bridge and no clusters. The static helpers build a request,
// send it through Command and return the status, while Find, Nodes and IsLocal look at the objects
// themselves, so a command's answer and its effect are checked separately.
class BridgeClusterTest : public GnrTablesTest {
 protected:
  // Node and local-node changes order themselves by the BFD module's lock.
  void LoadModules() override {
    GnrTablesTest::LoadModules();
    Load("oznt-bfd");
  }
  void SetUp() override {
    GnrTablesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(BridgeInit(), HXK_OK);
  }
  // Cleanup comes before the base teardown, while the modules it relies on are still there.
  // Several tests leave clusters and nodes behind on purpose of brevity, so the zero counts also
  // show that cleanup releases them.
  void TearDown() override {
    BridgeCleanup();
    EXPECT_EQ(bridgeClusterCount.load(), 0u);
    EXPECT_EQ(bridgeClusterNodeCount.load(), 0u);
    GnrTablesTest::TearDown();
  }
  // The mac argument is only the last byte: 0x22 gives 02:00:00:00:00:22. The bytes between keep
  // the request's zeros.
  static HXK_ReturnStatus Node(uint32_t cmd, const std::string& cluster, const std::string& node, uint8_t mac = 1) {
    Request r(cluster);
    r.Text(kReqNode, node);
    r.bytes[kReqMac] = 0x02;
    r.bytes[kReqMac + 5] = mac;
    return Command(cmd, r).status;
  }
  // Sets and clears share this builder; the command decides which it is. Labels are written four
  // bytes apart from kReqLabels, and slots not given stay zero.
  static HXK_ReturnStatus Local(const std::string& me, std::vector<uint32_t> labels = {}, uint32_t cmd = kLocalSet) {
    Request r;
    r.Text(kReqNode, me).Text(kReqHostSwitch, "hs-1").Text(kReqBfdPort, "bfd-7");
    // Bytes 10, 0, 0 and 5 in address order, which the report prints as 10.0.0.5.
    r.bytes[kReqCpAddr] = 10;
    r.bytes[kReqCpAddr + 3] = 5;
    for (size_t i = 0; i < labels.size(); ++i) r.U32(kReqLabels + 4 * static_cast<uint32_t>(i), labels[i]);
    return Command(cmd, r).status;
  }
  static std::string Report(bool verbose) {
    Request r;
    r.U32(kReqVerbose, verbose);
    const DevReply d = Command(kLocalGet, r, 4096);
    EXPECT_EQ(d.status, HXK_OK);
    // Cut at the produced length, since the reply buffer can be larger than the report.
    return std::string(d.out.begin(), d.out.begin() + d.produced);
  }
  // Under the list lock, as the commands read them.
  static BridgeCluster* Find(const std::string& id) {
    // The id is padded with zeros to the full key length. It has to be shorter than kClusterIdLen,
    // or the copy would leave no terminator or run past the key.
    char key[kClusterIdLen] = {};
    std::memcpy(key, id.data(), id.size());
    GnrReadLock(bridgeClusterListLock);
    BridgeCluster* c = BridgeGetCluster(key);
    GnrReadUnlock(bridgeClusterListLock);
    return c;
  }
  // Gives the ids in list order. The list is circular, so the walk ends when it is back at the
  // head inside the cluster. An unknown cluster and one without nodes both give an empty vector.
  static std::vector<std::string> Nodes(const std::string& cluster) {
    std::vector<std::string> out;
    BridgeCluster* c = Find(cluster);
    if (c == nullptr) return out;
    for (ozn_ListLink* l = c->nodes.next; l != &c->nodes; l = l->next) out.emplace_back(BridgeClusterNodeOf(l)->id);
    return out;
  }
  // Asks for both marks, the node's own flag and the cluster's localNode pointer, so that one set
  // without the other counts as not local. A missing cluster or node is false too.
  static bool IsLocal(const std::string& cluster, const std::string& node) {
    BridgeCluster* c = Find(cluster);
    if (c == nullptr) return false;
    for (ozn_ListLink* l = c->nodes.next; l != &c->nodes; l = l->next)
      if (BridgeClusterNodeOf(l)->id == node) return BridgeClusterNodeOf(l)->local && c->localNode != nullptr;
    return false;
  }
};

TEST_F(BridgeClusterTest, ClustersAndNodesWithTheirLimits) {
  ASSERT_EQ(Command(kClusterAdd, Request(kC1)).status, HXK_OK);
  EXPECT_EQ(Command(kClusterAdd, Request(kC1)).status, HXK_EADDRINUSE);
  const BridgeCluster* c = Find(kC1);
  ASSERT_NE(c, nullptr);
  // The id's text is also kept as 16 binary bytes: the leading "11" becomes 0x11 and the closing
  // "55" becomes 0x55.
  EXPECT_EQ(c->uuid[0], 0x11);
  EXPECT_EQ(c->uuid[15], 0x55);
  // The interval a cluster has before a profile is sent for it.
  EXPECT_EQ(c->probeIntervalMs, 1000u);
  // A node names its cluster into being; the same node again is no error.
  ASSERT_EQ(Node(kNodeAdd, kC2, kPeer), HXK_OK);
  EXPECT_EQ(Node(kNodeAdd, kC2, kPeer), HXK_OK);
  EXPECT_EQ(Nodes(kC2), std::vector<std::string>{kPeer});
  EXPECT_EQ(Command(kClusterDel, Request(kC2)).status, HXK_EADDRINUSE) << "it still has a node";
  EXPECT_EQ(Node(kNodeDel, kC2, kPeer), HXK_OK);
  EXPECT_EQ(Node(kNodeDel, kC2, kPeer), HXK_OK) << "a node gone is no error";
  EXPECT_EQ(Command(kClusterDel, Request(kC2)).status, HXK_OK);
  // Deleting a cluster twice fails, unlike deleting a node twice, which succeeds above.
  EXPECT_EQ(Command(kClusterDel, Request(kC2)).status, HXK_FAILURE);

  // Starts from the current count, which is 1 because kC1 is still there, so the loop makes
  // exactly as many as are left. The short names also show that an id need not be a UUID.
  for (uint32_t i = bridgeClusterCount.load(); i < kBridgeMaxClusters; ++i)
    ASSERT_EQ(Command(kClusterAdd, Request("c" + std::to_string(i))).status, HXK_OK);
  EXPECT_EQ(Command(kClusterAdd, Request("one-too-many")).status, HXK_NO_RESOURCES);
  // A node add that would have to make its cluster meets the same limit, and the count below shows
  // that it leaves no cluster behind.
  EXPECT_EQ(Node(kNodeAdd, "one-too-many", kPeer), HXK_NO_RESOURCES);
  EXPECT_EQ(bridgeClusterCount.load(), kBridgeMaxClusters);
  // These go into kC1, which exists already, so the full cluster table does not get in the way.
  for (uint32_t i = 0; i < kBridgeMaxClusterNodes; ++i)
    ASSERT_EQ(Node(kNodeAdd, kC1, "n" + std::to_string(i)), HXK_OK) << i;
  EXPECT_EQ(Node(kNodeAdd, kC1, "n-too-many"), HXK_NO_RESOURCES);
  EXPECT_EQ(bridgeClusterNodeCount.load(), kBridgeMaxClusterNodes);
  // Every node is in this one cluster, so its own count equals the count across clusters.
  EXPECT_EQ(Find(kC1)->nodeCount, kBridgeMaxClusterNodes);

  // Commands short of a full request are refused.
  EXPECT_EQ(Command(kClusterAdd, std::vector<uint8_t>(100)).status, HXK_BAD_PARAM);
}

// What each command answers for clusters and nodes that are not there, and
// for requests it cannot read.
TEST_F(BridgeClusterTest, CommandsOnWhatIsNotThere) {
  // Fills the id field to its last byte and so leaves no room for the terminating zero.
  Request unterminated(std::string(kClusterIdLen, 'x'));
  struct Case {
    const char* what;
    uint32_t cmd;
    std::vector<uint8_t> req;
    HXK_ReturnStatus want;
  } cases[] = {
      {"delete an unknown cluster", kClusterDel, Request(kC1), HXK_FAILURE},
      {"delete a node of an unknown cluster", kNodeDel, Request(kC1), HXK_OK},
      {"flush start of an unknown cluster", kFlushStart, Request(kC1), HXK_OK},
      {"flush complete of an unknown cluster", kFlushComplete, Request(kC1), HXK_OK},
      {"debug flag of an unknown cluster", kDebug, Request(kC1), HXK_OK},
      {"nodes of an unknown cluster", kNodes, Request(kC1), HXK_OK},
      {"clusters by an unknown id", kClusters, Request(kC1), HXK_OK},
      {"a cluster id without its end", kClusterAdd, unterminated, HXK_BAD_PARAM},
      {"a node id without its end", kNodeAdd, Request(kC1).Text(kReqNode, std::string(kClusterIdLen, 'n')),
       HXK_BAD_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DevReply d = Command(c.cmd, c.req, 4096);
    EXPECT_EQ(d.status, c.want);
    // Holds for the accepted cases as well: asking for something unknown succeeds with an empty
    // answer.
    EXPECT_EQ(d.produced, 0u);
  }
  // One byte under the full length, so a length check that is off by one would show for each
  // command.
  for (uint32_t cmd : {kClusters, kClusterAdd, kClusterDel, kNodes, kNodeAdd, kNodeDel, kLocalSet, kLocalClear,
                       kLocalGet, kFlushStart, kFlushComplete, kProfile, kDebug})
    EXPECT_EQ(Command(cmd, std::vector<uint8_t>(GNR_REQUEST_LEN - 1), 4096).status, HXK_BAD_PARAM) << cmd;
  // The flushes and the debug flag were accepted for an unknown cluster without making it, and the
  // refused adds left nothing either.
  EXPECT_EQ(bridgeClusterCount.load(), 0u);
}

// The records of clusters and nodes as the library reads them.
TEST_F(BridgeClusterTest, ClusterAndNodeRecords) {
  ASSERT_EQ(Command(kClusterAdd, Request(kC1)).status, HXK_OK);
  // Set before kMe is added to kC2, so the add itself has to mark the node as local for the record
  // check below.
  ASSERT_EQ(Local(kMe), HXK_OK);
  ASSERT_EQ(Node(kNodeAdd, kC2, kPeer, 0x22), HXK_OK);
  ASSERT_EQ(Node(kNodeAdd, kC2, kMe, 0x11), HXK_OK);
  Request p(kC2);
  // Offset 64 switches BFD on, 68 is the probe interval in milliseconds and 72 the allowed hops.
  p.U32(64, 1).U32(68, 250).U32(72, 3);
  ASSERT_EQ(Command(kProfile, p).status, HXK_OK);

  const DevReply all = Command(kClusters, Request(""), 4096);
  ASSERT_EQ(all.status, HXK_OK);
  // Records lie back to back, 2 * 183 = 366 bytes, with the older cluster first.
  ASSERT_EQ(all.produced, 2 * kClusterRecord);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(all.out.data())), kC1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(all.out.data()) + kClusterRecord), kC2);

  const DevReply one = Command(kClusters, Request(kC2), 4096);
  ASSERT_EQ(one.produced, kClusterRecord);
  EXPECT_EQ(At<uint32_t>(one, kRecAgg), kAggInit);
  // Made, then each node: three Init entries, newest first, the rest empty.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(At<uint32_t>(one, kRecHistory + 12 * i + 8), kAggInit) << i;
  // Entries are 12 bytes, so the fourth starts at 76 + 36 = 112; zeros there show that nothing
  // beyond the three changes was recorded.
  EXPECT_EQ(At<uint64_t>(one, kRecHistory + 12 * 3), 0u);
  EXPECT_EQ(At<uint16_t>(one, kRecNodes), 2);
  EXPECT_EQ(At<uint8_t>(one, kRecEnabled), 1);
  EXPECT_EQ(At<uint32_t>(one, kRecProbe), 250u);
  // A buffer short of the list gives nothing of it.
  const DevReply short1 = Command(kClusters, Request(""), 2 * kClusterRecord - 1);
  // The 365 bytes offered would hold the first record whole, yet it is not returned: a caller gets
  // the full list or an error.
  EXPECT_EQ(short1.status, HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(short1.produced, 0u);

  const DevReply nodes = Command(kNodes, Request(kC2), 4096);
  ASSERT_EQ(nodes.status, HXK_OK);
  ASSERT_EQ(nodes.produced, 2 * kNodeRecord);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(nodes.out.data())), kPeer);
  EXPECT_EQ(At<uint8_t>(nodes, kRecMac), 0x02);
  EXPECT_EQ(At<uint8_t>(nodes, kRecMac + 5), 0x22);
  EXPECT_EQ(At<uint8_t>(nodes, kRecLocal), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(nodes.out.data()) + kNodeRecord), kMe);
  // Offset 71 + 70 = 141 is the last byte of the 142 produced.
  EXPECT_EQ(At<uint8_t>(nodes, kNodeRecord + kRecLocal), 1);

  ASSERT_EQ(Command(kFlushStart, Request("")).status, HXK_OK);
  ASSERT_EQ(Command(kFlushComplete, Request("")).status, HXK_OK);
  // No node was added between start and complete, so both are gone, and the cluster deletes that
  // follow are no longer refused for having nodes.
  EXPECT_EQ(Command(kNodes, Request(kC2), 4096).produced, 0u);
  EXPECT_EQ(Command(kClusterDel, Request(kC2)).status, HXK_OK);
  EXPECT_EQ(Command(kClusterDel, Request(kC1)).status, HXK_OK);
}

// The local transport node is found in every cluster that has it, whether
// it is set before the node is made or after, and whatever clusters
// without it come first.
TEST_F(BridgeClusterTest, TheLocalNodeIsMarkedInEveryClusterThatHasIt) {
  ASSERT_EQ(Node(kNodeAdd, kC1, kPeer), HXK_OK);
  ASSERT_EQ(Node(kNodeAdd, kC2, kMe), HXK_OK);
  ASSERT_EQ(Node(kNodeAdd, kC3, kMe), HXK_OK);
  // The node exists, but no local node has been set yet, so there is nothing to match it with.
  EXPECT_FALSE(IsLocal(kC2, kMe));
  ASSERT_EQ(Local(kMe), HXK_OK);
  EXPECT_FALSE(IsLocal(kC1, kPeer));
  EXPECT_TRUE(IsLocal(kC2, kMe));
  EXPECT_TRUE(IsLocal(kC3, kMe)) << "the walk goes past the clusters without the node";
  ASSERT_EQ(Node(kNodeAdd, kC1, kMe), HXK_OK);
  EXPECT_TRUE(IsLocal(kC1, kMe)) << "a node made after the local node was set";
  ASSERT_EQ(Node(kNodeDel, kC1, kMe), HXK_OK);
  // Deleting the node has to clear the cluster's pointer as well, which would otherwise refer to a
  // node no longer in the list.
  EXPECT_EQ(Find(kC1)->localNode, nullptr);
}

TEST_F(BridgeClusterTest, AFlushKeepsOnlyTheNodesConfiguredAgain) {
  ASSERT_EQ(Node(kNodeAdd, kC1, "n1"), HXK_OK);
  ASSERT_EQ(Node(kNodeAdd, kC1, "n2"), HXK_OK);
  ASSERT_EQ(Node(kNodeAdd, kC2, "n3"), HXK_OK);
  // An empty cluster id flushes every cluster.
  ASSERT_EQ(Command(kFlushStart, Request("")).status, HXK_OK);
  // Adding a node again between start and complete is what keeps it. n1 is not sent again and is
  // the one that goes.
  ASSERT_EQ(Node(kNodeAdd, kC1, "n2"), HXK_OK);
  ASSERT_EQ(Node(kNodeAdd, kC2, "n3"), HXK_OK);
  ASSERT_EQ(Command(kFlushComplete, Request("")).status, HXK_OK);
  EXPECT_EQ(Nodes(kC1), std::vector<std::string>{"n2"});
  EXPECT_EQ(Nodes(kC2), std::vector<std::string>{"n3"});
  // A named flush touches that cluster only; an unknown one is no error.
  ASSERT_EQ(Command(kFlushStart, Request(kC1)).status, HXK_OK);
  ASSERT_EQ(Command(kFlushComplete, Request(kC1)).status, HXK_OK);
  EXPECT_TRUE(Nodes(kC1).empty());
  EXPECT_EQ(Nodes(kC2), std::vector<std::string>{"n3"});
  EXPECT_EQ(Command(kFlushComplete, Request(kC3)).status, HXK_OK);
  // Three nodes were made; n1 went with the first flush and n2 with the named one, which leaves
  // n3.
  EXPECT_EQ(bridgeClusterNodeCount.load(), 1u);
}

TEST_F(BridgeClusterTest, ProfileAndDebugFlag) {
  Request p(kC1);
  p.U32(64, 0).U32(68, 300).U32(72, 2);
  ASSERT_EQ(Command(kProfile, p).status, HXK_OK) << "the profile names its cluster into being";
  // The pointer is used again after the debug command, which changes this same object in place.
  BridgeCluster* c = Find(kC1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->probeIntervalMs, 300u);
  EXPECT_EQ(c->allowedHops, 2u);
  EXPECT_EQ(c->bfdEnabled, 0);
  Request d(kC1);
  // The debug flag is a single byte at offset 64, where the profile has a 32-bit field.
  d.bytes[64] = 1;
  EXPECT_EQ(Command(kDebug, d).status, HXK_OK);
  EXPECT_EQ(c->debug, 1);
  EXPECT_EQ(Command(kDebug, Request(kC2)).status, HXK_OK) << "an unknown cluster is no error";
  // Unlike the profile, the debug flag does not make the cluster it names.
  EXPECT_EQ(Find(kC2), nullptr);
}

TEST_F(BridgeClusterTest, TheLocalNodeReport) {
  ASSERT_EQ(Local(kMe, {0, 5, 0, 7}), HXK_OK);
  // The report is compared byte for byte, spelling included. Zero label slots are skipped and each
  // label has a comma in front, so {0, 5, 0, 7} prints as ",5,7".
  const std::string brief =
      "My transport node UUID : " + kMe +
      "\n"
      "Host switch ID : hs-1\n"
      "BFD port ID : bfd-7\n"
      "Control plane IP address : 10.0.0.5\n"
      "VTEP lables : ,5,7\n"
      "Remote control plane IP address : \n"
      "Remote VTEP lables : \n"
      "Number of BFD session hash entries : 0\n\n";
  EXPECT_EQ(Report(false), brief);
  const std::string verbose = Report(true);
  // The verbose report repeats the brief one in full, its closing blank line included, and adds
  // the counters after it.
  EXPECT_EQ(verbose.substr(0, brief.size()), brief);
  EXPECT_NE(verbose.find("Received foreign cluster error : 0\n"), std::string::npos);
  EXPECT_EQ(verbose.substr(verbose.size() - 2), "\n\n");

  // A buffer too small for the report takes what fits, never more.
  Request r;
  const DevReply small = Command(kLocalGet, r, 40);
  // One less than the 40 bytes offered; the text is the start of the same report, cut in mid-line.
  EXPECT_EQ(small.produced, 39u);
  EXPECT_EQ(std::string(small.out.begin(), small.out.begin() + small.produced), brief.substr(0, 39));

  ASSERT_EQ(Local("", {}, kLocalClear), HXK_OK);
  // The label up to its colon and space is 25 characters. With the UUID gone the newline follows
  // at once, and the H of the next line makes 27.
  EXPECT_EQ(Report(false).substr(0, 27), "My transport node UUID : \nH");
}

TEST_F(BridgeClusterTest, ThePeersVtepLabels) {
  ASSERT_EQ(Local(kMe), HXK_OK);
  // Slots beyond the four given are zero too. In decimal the two labels are 4097 and 8194, as the
  // report prints them.
  uint32_t labels[kVtepLabels] = {0, 0x1001, 0, 0x2002};
  BridgeCheckVTEPLabelHashTable(labels);
  // 1 means the label is among the peer's current ones, 0 that it is not.
  EXPECT_EQ(BridgeDropPeerVTEPLabel(0x1001), 1);
  EXPECT_EQ(BridgeDropPeerVTEPLabel(0x2002), 1);
  EXPECT_EQ(BridgeDropPeerVTEPLabel(0), 0) << "an unset slot is no label";
  EXPECT_EQ(BridgeDropPeerVTEPLabel(0x3003), 0);
  BridgeCheckVTEPLabelHashTable(labels);
  EXPECT_EQ(BridgeDropPeerVTEPLabel(0x1001), 1) << "the same labels again change nothing";
  EXPECT_NE(Report(false).find("Remote VTEP lables : ,4097,8194\n"), std::string::npos);
  labels[1] = 0x3003;
  BridgeCheckVTEPLabelHashTable(labels);
  // A new set replaces the old one instead of adding to it: 0x1001 is no longer in the array, so
  // it stops matching as soon as 0x3003 takes its slot.
  EXPECT_EQ(BridgeDropPeerVTEPLabel(0x1001), 0);
  EXPECT_EQ(BridgeDropPeerVTEPLabel(0x3003), 1);
  // Clearing the local node forgets the peer's labels too.
  ASSERT_EQ(Local("", {}, kLocalClear), HXK_OK);
  EXPECT_EQ(BridgeDropPeerVTEPLabel(0x3003), 0);
}

}  // namespace
}  // namespace gnrbtest
