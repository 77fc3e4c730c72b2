// Endpoints: URL texts such as "tcp://127.0.0.1:4097" or "unix:///run/x.sock",
// kept whole and split once into scheme, authority, host, port and path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/functional/hash.hpp>
#include <boost/system/error_code.hpp>
#include <boost/utility/string_ref.hpp>

namespace ozn::net {

// Fills the parts it finds; always true.
bool uri_parse(const boost::string_ref& text, boost::string_ref& scheme,
               boost::string_ref& authority, boost::string_ref& path);
// Leaves `port` untouched when the authority names none; always true.
bool uri_parse_authority(const boost::string_ref& authority, boost::string_ref& host,
                         uint16_t& port);

// Equality and hash are those of the text; the parts are views into it,
// and the path, when there is one, runs to the end of the text.
// The text and its parts are shared and never change, so a copy costs a
// reference count, not an allocation: calls copy their peer's endpoint
// several times each.
class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(const std::string& text);
  explicit Endpoint(const char* text) : Endpoint(std::string(text)) {}
  // A moved-from endpoint keeps its text, as a copied-from one does.
  Endpoint(const Endpoint& other) = default;
  Endpoint& operator=(const Endpoint& other) = default;
  Endpoint(Endpoint&& other) noexcept : parts_(other.parts_) {}
  Endpoint& operator=(Endpoint&& other) noexcept {
    parts_ = other.parts_;
    return *this;
  }
  ~Endpoint() = default;

  const std::string& url() const { return parts().url; }
  const std::string& to_string() const { return parts().url; }
  const char* c_str() const { return parts().url.c_str(); }
  boost::string_ref scheme() const { return parts().scheme; }
  boost::string_ref authority() const { return parts().authority; }
  boost::string_ref host() const { return parts().host; }
  uint16_t port() const { return parts().port; }
  boost::string_ref path() const { return parts().path; }

  bool operator==(const Endpoint& other) const { return parts_ == other.parts_ || url() == other.url(); }
  bool operator!=(const Endpoint& other) const { return !(*this == other); }
  bool operator<(const Endpoint& other) const { return url() < other.url(); }

 private:
  struct Parts {
    std::string url;
    boost::string_ref scheme;
    boost::string_ref authority;
    boost::string_ref host;
    uint16_t port = 0;
    boost::string_ref path;
  };
  static const Parts& empty_parts();
  const Parts& parts() const { return parts_ ? *parts_ : empty_parts(); }

  std::shared_ptr<const Parts> parts_;
};

inline std::size_t hash_value(const Endpoint& endpoint) {
  return boost::hash_range(endpoint.url().begin(), endpoint.url().end());
}

inline std::ostream& operator<<(std::ostream& os, const Endpoint& endpoint) {
  return os << endpoint.url();
}

// Text forms of the two ends of a Unix-domain stream socket. The throwing
// forms raise a system error ("local_endpoint" / "remote_endpoint"); the
// others return "error" and leave the reason in `ec`.
std::string socket_local_endpoint(const boost::asio::local::stream_protocol::socket& socket);
std::string socket_remote_endpoint(const boost::asio::local::stream_protocol::socket& socket);
std::string socket_local_endpoint(const boost::asio::local::stream_protocol::socket& socket,
                                  boost::system::error_code& ec);
std::string socket_remote_endpoint(const boost::asio::local::stream_protocol::socket& socket,
                                   boost::system::error_code& ec);

namespace detail {
// Every set-up names both ends of its socket: the endpoint texts are put
// together by hand with this rather than by printf.
void append_decimal(std::string& out, unsigned value);
std::string local_endpoint_string(const boost::asio::local::stream_protocol::endpoint& local);
std::string socket_remote_endpoint(const boost::asio::local::stream_protocol::endpoint& peer,
                                   const boost::asio::local::stream_protocol::endpoint& own,
                                   int fd);
// The same, given the path the socket itself is bound to.
std::string socket_remote_endpoint_bound_at(
    const boost::asio::local::stream_protocol::endpoint& peer, std::string_view own_path, int fd);
// The dotted-quad text inet_pton accepts (four decimal numbers of at most
// 255, no leading zeros), read in place: every cast of a TCP endpoint starts
// here. False for anything else, which the general parser then judges.
bool parse_dotted_quad(boost::string_ref text, std::array<unsigned char, 4>& bytes);
}  // namespace detail

}  // namespace ozn::net

template <>
struct std::hash<ozn::net::Endpoint> {
  std::size_t operator()(const ozn::net::Endpoint& endpoint) const {
    return ozn::net::hash_value(endpoint);
  }
};
