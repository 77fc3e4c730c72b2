/*
 * Checks how endpoint text is split into scheme, authority, host, port and path, and how the two
 * ends of a Unix socket are written as text. An Endpoint holds the whole text and its parts point
 * into it, so each copy, move or assignment must refer to its own string. Equality and hashing go
 * by the text alone. The socket tests connect real sockets within this process and compare the
 * result with the process's own ids.
 */
#include "rpc/net/endpoint.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>

#include <boost/asio/io_service.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "rpc/net/net_error.h"

namespace ozn::net {
namespace {

// One input with the parts expected from it; a missing part is an empty string and a missing port
// is 0.
struct ParseCase {
  const char* text;
  const char* scheme;
  const char* authority;
  const char* host;
  uint16_t port;
  const char* path;
};

TEST(EndpointTest, ParsesTextIntoParts) {
  // The rows also pin the odd cases. The host ends at the first colon, so "[::1]:80" gives host
  // "[" and a port text that reads as 0. A colon at the very start of the authority does not split
  // it, so ":80" is all host. Ports narrow to 16 bits: 99999 - 65536 = 34463. Text with an empty
  // scheme, such as ":foo", becomes the path whole.
  const ParseCase cases[] = {
      {"", "", "", "", 0, ""},
      {"tcp://127.0.0.1:4097", "tcp", "127.0.0.1:4097", "127.0.0.1", 4097, ""},
      {"ssl://0.0.0.0:443", "ssl", "0.0.0.0:443", "0.0.0.0", 443, ""},
      {"unix:///var/run/talvor/ozn-agent/ozn-agent-dh.sock", "unix", "", "", 0,
       "/var/run/talvor/ozn-agent/ozn-agent-dh.sock"},
      {"service://MetricsCollector", "service", "MetricsCollector", "MetricsCollector", 0, ""},
      {"unix:/tmp/s", "unix", "", "", 0, "/tmp/s"},
      {"tcp://[::1]:80", "tcp", "[::1]:80", "[", 0, ""},
      {"tcp://host:99999", "tcp", "host:99999", "host", 34463, ""},
      {"tcp://host:", "tcp", "host:", "host", 0, ""},
      {"tcp://host:x", "tcp", "host:x", "host", 0, ""},
      {"tcp://host", "tcp", "host", "host", 0, ""},
      {":foo", "", "", "", 0, ":foo"},
      {"tcp://a:1/b/c", "tcp", "a:1", "a", 1, "/b/c"},
      {"tcp://h:4097/x", "tcp", "h:4097", "h", 4097, "/x"},
      {"tcp:", "tcp", "", "", 0, ""},
      {"ozn://endpoint-1", "ozn", "endpoint-1", "endpoint-1", 0, ""},
      {"tcp://:80", "tcp", ":80", ":80", 0, ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    Endpoint e{std::string(c.text)};
    EXPECT_EQ(e.url(), c.text);
    EXPECT_EQ(e.scheme(), c.scheme);
    EXPECT_EQ(e.authority(), c.authority);
    EXPECT_EQ(e.host(), c.host);
    EXPECT_EQ(e.port(), c.port);
    EXPECT_EQ(e.path(), c.path);
  }
}

// Ports are read as atoi reads them, whatever the digits look like.
TEST(EndpointTest, ReadsPortsAsAtoiDoes) {
  // The value is narrowed to 16 bits, so 65536 gives 0 and -1 gives 65535, while "80x" stops at
  // 80. Out-of-range input is compared with atoi itself, because its result there is up to the C
  // library.
  for (const char* port : {"0", "7", "08", "65535", "65536", "99999", "123456", "0000080",
                           "4294967377", "99999999999999999999", "+80", " 80", "-1", "80x",
                           "80/p", "", "x"}) {
    SCOPED_TRACE(port);
    const Endpoint e("tcp://h:" + std::string(port));
    EXPECT_EQ(e.port(), static_cast<uint16_t>(std::atoi(port)));
    EXPECT_EQ(e.host(), "h");
  }
}

TEST(EndpointTest, CopiesStayWholeWithoutTheSource) {
  // The text is too long for the inline buffer of the usual std::string implementations, so it
  // lives on the heap. A copy whose parts still pointed into the source would be left dangling by
  // the reset below.
  auto source = std::make_unique<Endpoint>("unix-long-scheme-name://some.host.example:81/a/path");
  Endpoint copy(*source);
  Endpoint assigned("tcp://x:1");
  assigned = *source;
  Endpoint moved(std::move(*source));
  Endpoint move_assigned("tcp://y:2");
  move_assigned = std::move(copy);
  // Moved-from endpoints keep their text, as copied-from ones do.
  EXPECT_EQ(source->port(), 81);
  EXPECT_EQ(copy.host(), "some.host.example");
  source.reset();
  for (const Endpoint* e : {&copy, &assigned, &moved, &move_assigned}) {
    EXPECT_EQ(e->url(), "unix-long-scheme-name://some.host.example:81/a/path");
    EXPECT_EQ(e->scheme(), "unix-long-scheme-name");
    EXPECT_EQ(e->host(), "some.host.example");
    EXPECT_EQ(e->port(), 81);
    EXPECT_EQ(e->path(), "/a/path");
    // Equal values are not enough, since a stale pointer may still show the old characters; the
    // host must lie within this endpoint's own text.
    EXPECT_GE(e->host().data(), e->url().data());
    EXPECT_LE(e->host().data() + e->host().size(), e->url().data() + e->url().size());
  }
  const Endpoint none;
  EXPECT_EQ(none, Endpoint(""));
  EXPECT_EQ(none.url(), "");
  EXPECT_EQ(none.port(), 0);
  EXPECT_TRUE(none.scheme().empty());
  // Short texts live inside the string object itself.
  Endpoint small("tcp://a:1");
  // Inline text moves to a new address with each object, so the parts cannot be carried over as
  // plain pointers. Assigning to small must also leave small_copy alone.
  Endpoint small_copy(small);
  small = Endpoint("udp://bb:22");
  EXPECT_EQ(small_copy.host(), "a");
  EXPECT_EQ(small.host(), "bb");
  EXPECT_EQ(small.port(), 22);
}

TEST(EndpointTest, EqualityAndHashAreThoseOfTheText) {
  // No name lookup takes part: the host name and the address differ as text, so the endpoints
  // differ.
  EXPECT_NE(Endpoint("tcp://localhost:1"), Endpoint("tcp://127.0.0.1:1"));
  EXPECT_EQ(Endpoint("tcp://127.0.0.1:1"), Endpoint("tcp://127.0.0.1:1"));
  const std::string text = "tcp://a:1";
  EXPECT_EQ(hash_value(Endpoint(text)), boost::hash_range(text.begin(), text.end()));
  std::unordered_set<Endpoint> set{Endpoint("tcp://a:1"), Endpoint("tcp://a:1"),
                                   Endpoint("tcp://a:01")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(NetErrorTest, CategoryTexts) {
  const auto& cat = error::get_category();
  EXPECT_STREQ(cat.name(), "ozn.net");
  // Both names must reach the same object, so that codes made through either compare equal.
  EXPECT_EQ(&cat, &error::category);
  EXPECT_EQ(cat.message(0), "Success");
  EXPECT_EQ(cat.message(1), "Unknown");
  EXPECT_EQ(cat.message(2), "Timed out");
  EXPECT_EQ(cat.message(3), "Shut down");
  // 7 has no text of its own and gets the general one.
  EXPECT_EQ(cat.message(7), "ozn.net error");
  boost::system::error_code ec = error::shut_down;
  EXPECT_EQ(ec.value(), 3);
  EXPECT_EQ(&ec.category(), &cat);
}

// Gives each test its own directory for the socket file. io_ is never run, because the tests use
// only blocking calls. The socket path has to fit in sockaddr_un, 108 bytes on Linux, so keep file
// names short.
class UnixEndpointTest : public ::testing::Test {
 protected:
  ::ozn::testing::TempDir dir_{"ozn-ep"};
  boost::asio::io_service io_;
};

TEST_F(UnixEndpointTest, TextFormsOfBothEnds) {
  using boost::asio::local::stream_protocol;
  const std::string path = dir_.file("s.sock");
  stream_protocol::acceptor acceptor(io_, stream_protocol::endpoint(path));
  stream_protocol::socket client(io_), server(io_);
  // The kernel queues the connection on the listening socket, so connect returns before accept is
  // called and one thread can play both ends.
  client.connect(stream_protocol::endpoint(path));
  acceptor.accept(server);

  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(socket_local_endpoint(server), "unix://" + path);
  // The client was never bound to a path, so its own end shows dots and its process id.
  EXPECT_EQ(socket_local_endpoint(client), "unix://...(pid:" + pid + ")");
  EXPECT_EQ(socket_remote_endpoint(client), "unix://" + path);
  // The accepted end's peer has no name either, so the text takes the path it connected to and
  // adds the peer's credentials, which are this process's own.
  const std::string accepted_text = "unix://" + path + "(pid:" + pid + " uid:" +
                                    std::to_string(::getuid()) + " gid:" +
                                    std::to_string(::getgid()) + ")";
  EXPECT_EQ(socket_remote_endpoint(server), accepted_text);
  // Given the listener's path, the accepted end reads the same without
  // asking the kernel for its own name.
  EXPECT_EQ(detail::socket_remote_endpoint_bound_at(server.remote_endpoint(), path,
                                                   server.native_handle()),
            accepted_text);
  EXPECT_EQ(detail::socket_remote_endpoint_bound_at(server.remote_endpoint(), std::string_view(),
                                                   server.native_handle()),
            "unix://...(pid:" + pid + " uid:" + std::to_string(::getuid()) + " gid:" +
                std::to_string(::getgid()) + ")");

  // Neither end named.
  stream_protocol::socket a(io_), b(io_);
  // A connected pair has no path on either side, so dots stand in for it and only the credentials
  // tell who the peer is.
  boost::asio::local::connect_pair(a, b);
  EXPECT_EQ(socket_remote_endpoint(a), "unix://...(pid:" + pid + " uid:" +
                                           std::to_string(::getuid()) + " gid:" +
                                           std::to_string(::getgid()) + ")");
}

TEST_F(UnixEndpointTest, UnreadableAddressGivesErrorText) {
  boost::asio::local::stream_protocol::socket closed(io_);
  boost::system::error_code ec;
  // The socket was never opened, so the address query fails with EBADF and the text falls back to
  // "error".
  EXPECT_EQ(socket_local_endpoint(closed, ec), "error");
  EXPECT_EQ(ec.value(), EBADF);
  ec.clear();
  EXPECT_EQ(socket_remote_endpoint(closed, ec), "error");
  EXPECT_EQ(ec.value(), EBADF);
  try {
    socket_remote_endpoint(closed);
    // FAIL returns from the test and does not throw, so the handler below cannot swallow it.
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("remote_endpoint"), std::string::npos);
  }
  EXPECT_THROW(socket_local_endpoint(closed), boost::system::system_error);
}

}  // namespace
}  // namespace ozn::net
