// Endpoint texts: any text parses, its parts are views into the endpoint's
// own text, and copies and moves keep parts that view their own copy. What
// parsed is then cast to socket addresses: the in-place IPv4 reader must
// judge every text as inet_pton does, and a cast must agree with the
// general address parser.
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "rpc/net/endpoint.h"
#include "rpc/net/stream_socket.h"

namespace {

constexpr std::size_t kUnixPathMax = 108;

void CheckInside(const ozn::net::Endpoint& e, boost::string_ref part) {
  if (part.empty()) return;
  const char* begin = e.url().data();
  const char* end = begin + e.url().size();
  if (part.data() < begin || part.data() + part.size() > end) std::abort();
}

void Check(const ozn::net::Endpoint& e) {
  CheckInside(e, e.scheme());
  CheckInside(e, e.authority());
  CheckInside(e, e.host());
  CheckInside(e, e.path());
  // Socket files are named by a view of the path, which must end the text.
  if (!e.path().empty() && e.path().data() + e.path().size() != e.url().data() + e.url().size()) {
    std::abort();
  }
}

// inet_pton reads up to a NUL, so texts holding one are not compared.
void CheckDottedQuad(boost::string_ref text) {
  if (text.find('\0') != boost::string_ref::npos) return;
  std::array<unsigned char, 4> ours{};
  const bool ours_ok = ozn::net::detail::parse_dotted_quad(text, ours);
  const std::string copy(text.data(), text.size());
  unsigned char theirs[4] = {};
  const bool theirs_ok = ::inet_pton(AF_INET, copy.c_str(), theirs) == 1;
  if (ours_ok != theirs_ok) std::abort();
  if (ours_ok && std::memcmp(ours.data(), theirs, sizeof(theirs)) != 0) std::abort();
}

void CheckTcpCast(const ozn::net::Endpoint& e) {
  boost::string_ref literal = e.host();
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  CheckDottedQuad(literal);
  boost::asio::ip::tcp::endpoint cast;
  bool cast_ok = true;
  try {
    cast = ozn::net::endpoint_cast<boost::asio::ip::tcp::endpoint>(e);
  } catch (const boost::system::system_error&) {
    cast_ok = false;
  }
  if (cast_ok && cast.port() != e.port()) std::abort();
  if (e.host() == "*") {
    if (!cast_ok || cast.address() != boost::asio::ip::address_v4::any()) std::abort();
    return;
  }
  boost::system::error_code ec;
  const boost::asio::ip::address general =
      boost::asio::ip::make_address(std::string(literal.data(), literal.size()), ec);
  if (cast_ok != !ec) std::abort();
  // Compared as socket addresses: an endpoint keeps 32 bits of a scope id.
  if (cast_ok && cast != boost::asio::ip::tcp::endpoint(general, e.port())) std::abort();
}

void CheckUnixCast(const ozn::net::Endpoint& e) {
  const boost::string_ref path = e.path();
  try {
    const auto cast = ozn::net::endpoint_cast<boost::asio::local::stream_protocol::endpoint>(e);
    if (path.size() >= kUnixPathMax || cast.path() != std::string(path.data(), path.size())) {
      std::abort();
    }
  } catch (const boost::system::system_error&) {
    if (path.size() < kUnixPathMax) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ozn::net::Endpoint endpoint(text);
  if (endpoint.url() != text) std::abort();
  Check(endpoint);
  ozn::net::Endpoint copy(endpoint);
  Check(copy);
  if (copy != endpoint || copy.port() != endpoint.port() || copy.host() != endpoint.host() ||
      copy.path() != endpoint.path() || copy.scheme() != endpoint.scheme()) {
    std::abort();
  }
  ozn::net::Endpoint moved(std::move(copy));
  Check(moved);
  if (moved.path() != endpoint.path() || moved.host() != endpoint.host()) std::abort();
  // The whole text too: most of it is no host, but the reader sees it all.
  CheckDottedQuad(text);
  CheckTcpCast(endpoint);
  CheckUnixCast(endpoint);
  return 0;
}
