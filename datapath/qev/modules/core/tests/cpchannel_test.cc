#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "datapath/qev/modules/core/tests/core_fixture.h"
#include "hxk/chardev_host.h"

namespace ozn::core::testing {
namespace {

using Names = std::vector<std::string>;
using namespace std::chrono_literals;

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// What the owning module's receive op saw; the op has no argument.
std::mutex g_mu;
std::condition_variable g_cv;
Names g_received;
void Process(const ozn_CPMsgHdr* msg) {
  std::lock_guard<std::mutex> g(g_mu);
  g_received.push_back(Hex(reinterpret_cast<const uint8_t*>(msg), ntohs(msg->length)));
  g_cv.notify_all();
}
const ozn_CPChannelRxOps kRx = {Process};

// A check op that holds the first node marked with user word 1 until the
// test lets it go, so that later posts pile up behind it.
std::mutex g_gate_mu;
std::condition_variable g_gate_cv;
bool g_gate_open = true;
bool g_gate_reached = false;
hxk_Bool Check(ozn_CPMsgNode* node) {
  if (node->user == 1) {
    std::unique_lock<std::mutex> g(g_gate_mu);
    g_gate_reached = true;
    g_gate_cv.notify_all();
    g_gate_cv.wait(g, [] { return g_gate_open; });
  }
  return HXK_TRUE;
}
const ozn_CPChannelTxOps kTx = {Check, nullptr};

class ChannelTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    g_received.clear();
    g_gate_open = true;
    g_gate_reached = false;
  }
  void TearDown() override {
    if (ch_) {
      EXPECT_EQ(ozn_CPDestroyChannel(ch_), HXK_OK);
    }
    hxk::dev::SetHxklinkSendChunk(0);
    CoreTest::TearDown();
  }
  void Open(const char* name, uint32_t limit = 1024) {
    ozn_CPChannelInfo info{name, &kTx, &kRx, limit, hxk_ModuleGetHeapID(host().modules()[0].id)};
    ASSERT_EQ(ozn_CPCreateChannel(&info, &ch_), HXK_OK);
    name_ = name;
  }
  std::unique_ptr<ozn::testing::Subprocess> Peer(Names steps) {
    Names argv = {(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "hxkdev_testhost").string(),
                  "peer", name_};
    argv.insert(argv.end(), steps.begin(), steps.end());
    ozn::testing::ProcessOptions opts;
    opts.env = {{"HXK_ROOT", root().string()}};
    auto p = std::make_unique<ozn::testing::Subprocess>(argv, opts);
    EXPECT_TRUE(p->WaitForOutput("connected\n", 10s)) << p->out() << p->err();
    return p;
  }
  Names WaitReceived(size_t n) {
    std::unique_lock<std::mutex> g(g_mu);
    g_cv.wait_for(g, 10s, [&] { return g_received.size() >= n; });
    g_cv.wait_for(g, 100ms, [&] { return g_received.size() > n; });
    return g_received;
  }
  bool WaitLog(const std::string& text) {
    return ozn::testing::Eventually([&] { return LogCount(text) != 0; }, 20s, 10ms);
  }
  ozn_CPMsgNode* Msg(uint16_t type, const std::string& body, uint32_t user = 0) {
    auto* n = ozn_CPMsgAlloc(heap(), static_cast<uint32_t>(4 + body.size()));
    n->user = user;
    n->hdr.type = htons(type);
    n->hdr.length = htons(static_cast<uint16_t>(4 + body.size()));
    std::memcpy(n->body, body.data(), body.size());
    return n;
  }
  hxk_HeapID heap() { return hxk_ModuleGetHeapID(host().modules()[0].id); }
  ozn_CPChannel* ch_ = nullptr;
  std::string name_;
};

// The peer's stream, cut and joined every way, reaches the module as whole
// messages; lengths that cannot be right are dropped.
TEST_F(ChannelTest, ReceiveFramingAcrossProcesses) {
  std::string body196(392, 'c');
  struct Case {
    const char* name;
    Names steps;
    Names want;
    const char* line;  // a line that must appear
  };
  const Case cases[] = {
      {"header only", {"send", "00010004"}, {"00010004"}, nullptr},
      {"two messages in one write", {"send", "000200056100030004"}, {"0002000561", "00030004"}, nullptr},
      {"one message in four writes",
       {"send", "00", "sleep", "20", "send", "0400c8", "sleep", "20", "send", body196.substr(0, 100), "sleep", "20",
        "send", body196.substr(100)},
       {"000400c8" + body196},
       nullptr},
      {"three bytes then the end", {"send", "000100", "close"}, {}, "is too short: 3"},
      {"length below the header", {"send", "00050002", "sleep", "20", "send", "00010004"}, {},
       "message length below its header: 2"},
      {"length of 32768", {"send", "00068000" + std::string(2 * (0x8000 - 4), '0')}, {},
       "failed to allocate the control plane message buffer: 0x8000"},
      {"largest length", {"send", "00077fff" + std::string(2 * (0x7fff - 4), 'e')},
       {"00077fff" + std::string(2 * (0x7fff - 4), 'e')}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host().clearLog();
    g_received.clear();
    Open("framing_hxklink");
    auto peer = Peer(c.steps);
    if (c.line) {
      EXPECT_TRUE(WaitLog(c.line));
      // Not a wait: nothing more may be received.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(g_received, c.want);
    } else {
      EXPECT_EQ(WaitReceived(c.want.size()), c.want);
    }
    ASSERT_EQ(ozn_CPDestroyChannel(ch_), HXK_OK);
    ch_ = nullptr;
  }
}

// Queries on the overlay channel go out after what else is pending at the
// same wake, while a channel of another name keeps post order; sends cut
// short are finished; the probe sees the peer.
TEST_F(ChannelTest, TransmitOrderPartialSendsAndProbe) {
  struct Case {
    const char* channel;
    const char* want;
  };
  const Case cases[] = {
      {"gnl2_hxklink", "0001000567" "0002000561" "0003000862626262" "0006000571\n"},
      {"kcp_sha_hxklink", "0001000567" "0006000571" "0002000561" "0003000862626262\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    Open(c.channel);
    EXPECT_EQ(ozn_CPProbe(ch_), HXK_IS_DISCONNECTED);
    auto peer = Peer({"recv", "23"});
    // The peer's connect returns before the host has taken the connection.
    HXK_ReturnStatus probe = HXK_IS_DISCONNECTED;
    ozn::testing::Eventually(
        [&] {
          probe = ozn_CPProbe(ch_);
          return probe == HXK_OK;
        },
        20s, 10ms);
    EXPECT_EQ(probe, HXK_OK);
    hxk::dev::SetHxklinkSendChunk(3);
    g_gate_open = false;
    g_gate_reached = false;
    ASSERT_EQ(ozn_CPPostMsg(ch_, Msg(1, "g", 1)), HXK_OK);
    {
      std::unique_lock<std::mutex> g(g_gate_mu);
      ASSERT_TRUE(g_gate_cv.wait_for(g, 10s, [] { return g_gate_reached; }));
    }
    ASSERT_EQ(ozn_CPPostMsg(ch_, Msg(6, "q")), HXK_OK);
    ASSERT_EQ(ozn_CPPostMsg(ch_, Msg(2, "a")), HXK_OK);
    ASSERT_EQ(ozn_CPPostMsg(ch_, Msg(3, "bbbb")), HXK_OK);
    {
      std::lock_guard<std::mutex> g(g_gate_mu);
      g_gate_open = true;
    }
    g_gate_cv.notify_all();
    EXPECT_TRUE(peer->WaitForOutput(c.want, 10s)) << peer->out();
    hxk::dev::SetHxklinkSendChunk(0);
    ASSERT_EQ(ozn_CPDestroyChannel(ch_), HXK_OK);
    ch_ = nullptr;
  }
}

// The agent reopens: its new connection replaces the old one both ways.
TEST_F(ChannelTest, NewerPeerReplacesTheOlder) {
  Open("traceflow_oznt_hxklink");
  auto first = Peer({"recv", "5"});
  auto second = Peer({"send", "000a0005ff", "recv", "5"});
  EXPECT_TRUE(first->WaitForOutput("eof\n", 10s)) << first->out();
  EXPECT_EQ(WaitReceived(1), Names{"000a0005ff"});
  ASSERT_EQ(ozn_CPPostMsg(ch_, Msg(9, "z")), HXK_OK);
  EXPECT_TRUE(second->WaitForOutput("000900057a\n", 10s)) << second->out();
}

TEST_F(ChannelTest, PostsTakeTheNodeWhateverHappens) {
  Open("gnl2_hxklink", 2);
  g_gate_open = false;
  ASSERT_EQ(ozn_CPPostMsg(ch_, Msg(1, "", 1)), HXK_OK);
  {
    std::unique_lock<std::mutex> g(g_gate_mu);
    ASSERT_TRUE(g_gate_cv.wait_for(g, 10s, [] { return g_gate_reached; }));
  }
  // Each queue holds its limit; the next post to it is refused and freed.
  EXPECT_EQ(ozn_CPPostMsg(ch_, Msg(1, "")), HXK_OK);
  EXPECT_EQ(ozn_CPPostMsg(ch_, Msg(1, "")), HXK_OK);
  EXPECT_EQ(ozn_CPPostMsg(ch_, Msg(1, "")), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(LogCount("Cp channel gnl2_hxklink, tx msg exceeds the limit: 2"), 1u);
  EXPECT_EQ(ozn_CPPostMsg(ch_, Msg(6, "")), HXK_OK) << "the query queue has its own limit";
  ozn_CPMsgNode* bad = Msg(1, "");
  bad->kind = 2;
  EXPECT_EQ(ozn_CPPostMsg(ch_, bad), HXK_BAD_PARAM);
  EXPECT_EQ(LogCount("Post invalid message type: 2"), 1u);
  EXPECT_EQ(ozn_CPPostMsg(nullptr, Msg(1, "")), HXK_BAD_PARAM) << "freed, not leaked";

  // Destroying with nodes queued: the world ends and counts what it lost.
  std::thread destroy([&] { EXPECT_EQ(ozn_CPDestroyChannel(ch_), HXK_OK); });
  // Not a wait on anything the test can see: time for the destroy to
  // reach the queued nodes.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard<std::mutex> g(g_gate_mu);
    g_gate_open = true;
  }
  g_gate_cv.notify_all();
  destroy.join();
  ch_ = nullptr;
  EXPECT_EQ(LogCount("Cp channel gnl2_hxklink tx world exited, 3 pending msg lost"), 1u);
}

TEST_F(ChannelTest, CreateRefusesDuplicatesAndMissingOps) {
  Open("kcp_hxklink");
  ozn_CPChannel* other = nullptr;
  ozn_CPChannelInfo dup{"kcp_hxklink", &kTx, &kRx, 8, heap()};
  EXPECT_EQ(ozn_CPCreateChannel(&dup, &other), HXK_FAILURE);
  EXPECT_EQ(LogCount("Hxklink channel kcp_hxklink already exists"), 1u);
  ozn_CPChannelInfo norx{"x_hxklink", &kTx, nullptr, 8, heap()};
  EXPECT_EQ(ozn_CPCreateChannel(&norx, &other), HXK_BAD_PARAM);
  EXPECT_EQ(ozn_CPProbe(ch_), HXK_IS_DISCONNECTED) << "the first channel is untouched";
  // A channel left open at unload is destroyed there.
  ch_ = nullptr;
  ASSERT_EQ(host().unload("oznt-core"), HXK_OK);
  EXPECT_EQ(LogCount("Cp channel kcp_hxklink not properly released"), 1u);
}

}  // namespace
}  // namespace ozn::core::testing
