#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hxk/chardev_host.h"
#include "hxk/hxklink.h"
#include "hxkuser/hxku.h"
#include "common/testing/subprocess.h"
#include "platform/hxkdev/tests/dev_test_support.h"

namespace hxk::dev::testing {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Subprocess;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// A bound channel that records each message as it is handed over, read the
// way the channel owners read it: the header first, then the body.
class Channel {
 public:
  explicit Channel(const char* name) {
    EXPECT_EQ(hxk_SocketCreate(HXK_AF_HXKLINK, HXK_SOCK_DGRAM, 0, &sock_), HXK_OK);
    hxk_HxklinkAddr addr{};
    addr.len = HXK_HXKLINK_ADDR_LEN;
    addr.family = HXK_AF_HXKLINK;
    std::strncpy(addr.name, name, sizeof addr.name - 1);
    addr.callback = &Channel::Recv;
    addr.arg = this;
    EXPECT_EQ(hxk_SocketBind(sock_, &addr, sizeof addr), HXK_OK);
  }
  ~Channel() { hxk_SocketClose(sock_); }
  // Waits for `n` messages in all; then a moment longer for any extra.
  std::vector<std::string> Wait(size_t n, int settle_ms = 100) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    cv_.wait_for(g, std::chrono::milliseconds(settle_ms), [&] { return got_.size() > n; });
    return got_;
  }
  hxk_Socket sock_ = nullptr;

 private:
  static void Recv(hxk_Socket s, uint64_t readable, void* arg) {
    auto* self = static_cast<Channel*>(arg);
    std::vector<uint8_t> buf(readable + 8);
    uint32_t a = 0, b = 0;
    hxk_SocketRecvFrom(s, 0, nullptr, buf.data(), readable < 4 ? static_cast<uint32_t>(readable) : 4, &a);
    if (readable > 4) hxk_SocketRecvFrom(s, 0, nullptr, buf.data() + a, static_cast<uint32_t>(readable + 8 - a), &b);
    std::lock_guard<std::mutex> g(self->mu_);
    self->got_.push_back(std::to_string(readable) + ":" + Hex(buf.data(), a + b));
    self->cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// The stream of another process, cut and joined in every way, still arrives
// as whole messages.
TEST(HxklinkTest, FramingAcrossProcesses) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"header only", {"send", "00010004"}, {"4:00010004"}},
      {"two messages in one write", {"send", "000100056100020004"}, {"5:0001000561", "4:00020004"}},
      {"one message in three writes",
       {"send", "0003", "sleep", "30", "send", "0006", "sleep", "30", "send", "6162"},
       {"6:000300066162"}},
      {"stream ends inside a header", {"send", "000100", "close"}, {"3:000100"}},
      {"length below the header closes the peer",
       {"send", "00050002", "sleep", "30", "send", "00010004"},
       {"4:00050002"}},
      {"largest length is handed over whole", {"send", "0009ffff" + std::string(2 * (0xffff - 4), 'a')},
       {"65535:0009ffff" + std::string(2 * (0xffff - 4), 'a')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch("framing");
    std::vector<std::string> argv = {HelperPath(), "peer", "framing"};
    argv.insert(argv.end(), c.steps.begin(), c.steps.end());
    Subprocess peer(argv);
    ASSERT_TRUE(peer.WaitForOutput("connected\n", 10s)) << peer.err();
    EXPECT_EQ(ch.Wait(c.want.size()), c.want);
  }
}

TEST(HxklinkTest, SendsProbesAndPeerReplacement) {
  Channel ch("sends");
  uint32_t sent = 99;
  EXPECT_EQ(hxk_SocketSendTo(ch.sock_, 0, nullptr, nullptr, 0, &sent), HXK_IS_DISCONNECTED) << "probe, no peer";
  const uint8_t msg[] = {0, 7, 0, 10, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(hxk_SocketSendTo(ch.sock_, 0, nullptr, msg, sizeof msg, &sent), HXK_IS_DISCONNECTED);

  Subprocess first({HelperPath(), "peer", "sends", "recv", "10"});
  ASSERT_TRUE(first.WaitForOutput("connected\n", 10s));
  Subprocess second({HelperPath(), "peer", "sends", "recv", "10"});
  ASSERT_TRUE(second.WaitForOutput("connected\n", 10s));
  EXPECT_TRUE(first.WaitForOutput("eof\n", 10s)) << "the newer peer replaced it";

  // The probe and the sends now reach the second peer; cut sends to 3 bytes.
  EXPECT_EQ(hxk_SocketSendTo(ch.sock_, 0, nullptr, nullptr, 0, &sent), HXK_OK);
  SetHxklinkSendChunk(3);
  uint32_t off = 0;
  int sends = 0;
  while (off < sizeof msg) {
    ASSERT_EQ(hxk_SocketSendTo(ch.sock_, 0, nullptr, msg + off, sizeof msg - off, &sent), HXK_OK);
    EXPECT_LE(sent, 3u);
    off += sent;
    ++sends;
  }
  SetHxklinkSendChunk(0);
  EXPECT_EQ(sends, 4);
  EXPECT_TRUE(second.WaitForOutput("0007000a010203040506\n", 10s)) << second.out();
}

TEST(HxklinkTest, BindRefusesTakenAndBadNames) {
  Channel a("taken");
  hxk_Socket s;
  ASSERT_EQ(hxk_SocketCreate(HXK_AF_HXKLINK, HXK_SOCK_DGRAM, 0, &s), HXK_OK);
  hxk_HxklinkAddr addr{};
  addr.len = HXK_HXKLINK_ADDR_LEN;
  addr.family = HXK_AF_HXKLINK;
  for (const char* bad : {"taken", "../x", ".."}) {
    SCOPED_TRACE(bad);
    std::strncpy(addr.name, bad, sizeof addr.name - 1);
    EXPECT_NE(hxk_SocketBind(s, &addr, sizeof addr), HXK_OK);
  }
  std::memset(addr.name, 'n', sizeof addr.name);  // no terminator
  EXPECT_EQ(hxk_SocketBind(s, &addr, sizeof addr), HXK_BAD_PARAM);
  EXPECT_EQ(hxk_SocketClose(s), HXK_OK);
  EXPECT_EQ(hxk_SocketCreate(2, 1, 0, &s), HXK_NOT_SUPPORTED);
}

// The user side maps a channel name to a path under the root: names that
// would leave the hxklink folder are refused.
TEST(HxklinkTest, UserConnectTakesOnlyChannelNames) {
  Channel ch("user-connect");
  struct Row {
    std::string name;
    int err;  // 0: connects
  };
  const Row rows[] = {{"user-connect", 0}, {"../dev/user-connect", EINVAL}, {"a/b", EINVAL},
                      {"..", EINVAL},      {"", EINVAL},                    {"no-such-channel", ENOENT}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int fd = hxku_socket(27, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    uint8_t addr[110] = {};
    uint16_t family = 27;
    std::memcpy(addr, &family, 2);
    std::memcpy(addr + 2, r.name.data(), r.name.size());
    errno = 0;
    int rc = hxku_connect(fd, reinterpret_cast<sockaddr*>(addr), sizeof addr);
    EXPECT_EQ(rc, r.err ? -1 : 0);
    if (r.err) {
      EXPECT_EQ(errno, r.err);
    }
    EXPECT_EQ(hxku_close(fd), 0);
  }
}

}  // namespace
}  // namespace hxk::dev::testing
