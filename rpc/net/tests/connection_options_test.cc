/*
 * Checks connection options in two ways: by the text they print, and by the values read back from
 * real kernel sockets after the setters have run. The text cases need no socket and compare whole
 * strings, so a change in field order or spacing fails them. The socket cases open a descriptor
 * without connecting it, apply the options, then query it with getsockopt. Where a kernel default
 * should survive, it is read first and compared afterwards, since defaults can differ between
 * hosts. For Unix acceptors, options are set before bind and file permissions after it.
 */
#include "rpc/net/connection_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace ozn::net {
namespace {

TEST(ConnectionOptionsTest, TextForms) {
  // The setup member is a plain function pointer, so the lambdas in the table must not capture
  // anything.
  struct Case {
    const char* name;
    void (*setup)(ConnectionOptions&);
    const char* text;
  };
  const Case cases[] = {
      {"default", [](ConnectionOptions&) {},
       "{acceptor:{reuse_address} linger:{off,0s} uds:{} window:0}"},
      {"timeout", [](ConnectionOptions& o) { o.timeout = std::chrono::milliseconds(2000); },
       "{timeout:2000ms acceptor:{reuse_address} linger:{off,0s} uds:{} window:0}"},
      {"no reuse", [](ConnectionOptions& o) { o.acceptor.reuse_address = false; },
       "{acceptor:{} linger:{off,0s} uds:{} window:0}"},
      {"backlog", [](ConnectionOptions& o) { o.acceptor.backlog = 16u; },
       "{acceptor:{reuse_address backlog:16} linger:{off,0s} uds:{} window:0}"},
      {"backlog only",
       [](ConnectionOptions& o) {
         o.acceptor.reuse_address = false;
         o.acceptor.backlog = 4u;
       },
       "{acceptor:{backlog:4} linger:{off,0s} uds:{} window:0}"},
      {"keepalive bare", [](ConnectionOptions& o) { o.keepalive = true; },
       "{acceptor:{reuse_address} keepalive:{0s+0*0s} linger:{off,0s} uds:{} window:0}"},
      {"keepalive tuned",
       [](ConnectionOptions& o) {
         // The tunings print even with keepalive set to false: idle 30, count 4 and interval 5
         // give 30s+4*5s. The text therefore doesn't show whether keepalive is on. In the bare
         // case above, unset tunings print as zeros.
         o.keepalive = false;
         o.keepalive_idle = 30;
         o.keepalive_count = 4;
         o.keepalive_interval = 5;
       },
       "{acceptor:{reuse_address} keepalive:{30s+4*5s} linger:{off,0s} uds:{} window:0}"},
      {"linger on", [](ConnectionOptions& o) { o.linger = 5; },
       "{acceptor:{reuse_address} linger:{on,5s} uds:{} window:0}"},
      {"linger unset", [](ConnectionOptions& o) { o.linger = boost::none; },
       "{acceptor:{reuse_address} uds:{} window:0}"},
      {"everything",
       [](ConnectionOptions& o) {
         o.ns = "netstack1";
         o.uds.mkdir = true;
         // Permissions print in octal with a leading zero, so 0660 doesn't appear as decimal 432.
         o.uds.perm = 0660u;
         o.sctx_id = "mgmt";
         o.window = 1048576;
       },
       "{acceptor:{reuse_address} ns:netstack1 linger:{off,0s} uds:{mkdir perm:0660} "
       "sctx-id:mgmt window:1048576}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each case keep one setup's edits out of the next.
    ConnectionOptions options;
    c.setup(options);
    EXPECT_EQ(options.to_string(), c.text);
  }
  EXPECT_EQ(AcceptorOptions().to_string(), "{reuse_address}");
  ConnectionOptions::UdsOptions uds;
  uds.perm = 0600u;
  EXPECT_EQ(uds.to_string(), "{perm:0600}");
}

int GetInt(int fd, int level, int option) {
  // An unlikely start value keeps a failed query from passing as a real 0 or 1. The check below is
  // an EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
  int value = -12345;
  socklen_t len = sizeof(value);
  EXPECT_EQ(::getsockopt(fd, level, option, &value, &len), 0);
  return value;
}

struct linger GetLinger(int fd) {
  struct linger l {};
  socklen_t len = sizeof(l);
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len), 0);
  return l;
}

class SocketOptionsTest : public ::testing::Test {
 protected:
  boost::asio::ip::tcp::socket NewSocket() {
    boost::asio::ip::tcp::socket s(io_);
    // Opening creates the descriptor that the options are set on; no bind or connect is needed.
    s.open(boost::asio::ip::tcp::v4());
    return s;
  }
  boost::asio::io_service io_;
};

TEST_F(SocketOptionsTest, DefaultsSetOnlyLingerOffOnSockets) {
  auto s = NewSocket();
  const int idle_before = GetInt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE);
  SetSocketOpts(ConnectionOptions(), s);
  EXPECT_EQ(GetLinger(s.native_handle()).l_onoff, 0);
  // Address reuse is on by default in the options but belongs to acceptors, so an ordinary socket
  // keeps 0 while the acceptor below reads 1.
  EXPECT_EQ(GetInt(s.native_handle(), SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_EQ(GetInt(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(GetInt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE), idle_before);

  boost::asio::ip::tcp::acceptor acceptor(io_);
  acceptor.open(boost::asio::ip::tcp::v4());
  SetAcceptorOpts(ConnectionOptions(), acceptor);
  EXPECT_EQ(GetInt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(GetLinger(acceptor.native_handle()).l_onoff, 0);
}

TEST_F(SocketOptionsTest, KeepaliveAndLingerReachTheSocket) {
  auto s = NewSocket();
  ConnectionOptions options;
  options.keepalive = true;
  options.keepalive_idle = 30;
  options.keepalive_count = 4;
  // Idle, count and interval all differ, so a mix-up between them would show in the values read
  // back.
  options.keepalive_interval = 7;
  options.linger = 5;
  SetSocketOpts(options, s);
  const int fd = s.native_handle();
  EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 7);
  EXPECT_EQ(GetLinger(fd).l_onoff, 1);
  EXPECT_EQ(GetLinger(fd).l_linger, 5);

  auto off = NewSocket();
  ConnectionOptions disabled;
  disabled.keepalive = false;
  disabled.keepalive_idle = 30;
  SetSocketOpts(disabled, off);
  EXPECT_EQ(GetInt(off.native_handle(), SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST_F(SocketOptionsTest, UnusableKeepaliveTuningsAreSkippedNotThrown) {
  struct Case {
    int32_t idle, count, interval;
  };
  // Each row has exactly one unusable value. Linux accepts 1 to 32767 for idle and interval, and 1
  // to 127 for count.
  const Case cases[] = {{0, 3, 5}, {-1, 3, 5}, {40000, 3, 5}, {30, 0, 5}, {30, 200, 5}, {30, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.idle << "/" << c.count << "/" << c.interval);
    auto s = NewSocket();
    const int fd = s.native_handle();
    const int idle0 = GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    const int count0 = GetInt(fd, IPPROTO_TCP, TCP_KEEPCNT);
    const int interval0 = GetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    ConnectionOptions options;
    options.keepalive = true;
    options.keepalive_idle = c.idle;
    options.keepalive_count = c.count;
    options.keepalive_interval = c.interval;
    ASSERT_NO_THROW(SetSocketOpts(options, s));
    EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // A bad value leaves the kernel's default; the good ones still apply.
    EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle == 30 ? 30 : idle0);
    // A usable value is recognised by being 30, 3 or 5, so new rows must keep those numbers for
    // their good fields. For 30/200/5, idle becomes 30, count stays at count0 and interval becomes
    // 5.
    EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count == 3 ? 3 : count0);
    EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval == 5 ? 5 : interval0);
  }
}

TEST_F(SocketOptionsTest, MandatoryOptionFailureRaisesSetOption) {
  // Without open there is no descriptor, so even default options fail, as they still set linger.
  boost::asio::ip::tcp::socket unopened(io_);
  ConnectionOptions options;
  try {
    SetSocketOpts(options, unopened);
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("set_option"), std::string::npos);
  }
  // This platform has no named network stacks; the option is refused.
  auto s = NewSocket();
  options.ns = "stack-a";
  EXPECT_THROW(SetSocketOpts(options, s), boost::system::system_error);
}

TEST_F(SocketOptionsTest, UnixAcceptorGetsReuseAddressAndFilePermissions) {
  const ::ozn::testing::TempDir dir("ozn-opts");
  const std::string path = dir.file("a.sock");
  {
    boost::asio::local::stream_protocol::acceptor acceptor(io_);
    acceptor.open(boost::asio::local::stream_protocol());
    ConnectionOptions options;
    options.keepalive = true;  // not for Unix sockets
    options.uds.perm = 0660u;
    SetAcceptorOpts(options, acceptor, path);
    EXPECT_EQ(GetInt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(GetInt(acceptor.native_handle(), SOL_SOCKET, SO_KEEPALIVE), 0);
    acceptor.bind(boost::asio::local::stream_protocol::endpoint(path));
    // This must follow bind, which creates the socket file whose mode is changed.
    ApplyUdsAcceptorFileOpts(options, acceptor, path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. Bind alone would leave a mode that depends on the umask,
    // so an exact 0660 shows the permissions were applied explicitly.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_THROW(ApplyUdsAcceptorFileOpts(options, acceptor, dir.file("missing")),
                 boost::filesystem::filesystem_error);
  }
}

}  // namespace
}  // namespace ozn::net
