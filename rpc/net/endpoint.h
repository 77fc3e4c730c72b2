// Endpoints: URL texts such as "tcp://127.0.0.1:4097" or "unix:///run/x.sock",
// kept whole and split once into scheme, authority, host, port and path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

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

// Equality and hash are those of the text; the parts are views into it.
class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(const std::string& text);
  explicit Endpoint(const char* text) : Endpoint(std::string(text)) {}
  Endpoint(const Endpoint& other);
  Endpoint& operator=(const Endpoint& other);
  Endpoint(Endpoint&& other) noexcept;
  Endpoint& operator=(Endpoint&& other) noexcept;
  ~Endpoint() = default;

  const std::string& url() const { return url_; }
  const std::string& to_string() const { return url_; }
  const char* c_str() const { return url_.c_str(); }
  boost::string_ref scheme() const { return scheme_; }
  boost::string_ref authority() const { return authority_; }
  boost::string_ref host() const { return host_; }
  uint16_t port() const { return port_; }
  boost::string_ref path() const { return path_; }

  bool operator==(const Endpoint& other) const { return url_ == other.url_; }
  bool operator!=(const Endpoint& other) const { return url_ != other.url_; }
  bool operator<(const Endpoint& other) const { return url_ < other.url_; }

 private:
  void parse();
  void copy_views(const Endpoint& from);

  std::string url_;
  boost::string_ref scheme_;
  boost::string_ref authority_;
  boost::string_ref host_;
  uint16_t port_ = 0;
  boost::string_ref path_;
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
std::string local_endpoint_string(const boost::asio::local::stream_protocol::endpoint& local);
std::string socket_remote_endpoint(const boost::asio::local::stream_protocol::endpoint& peer,
                                   const boost::asio::local::stream_protocol::endpoint& own,
                                   int fd);
}  // namespace detail

}  // namespace ozn::net

template <>
struct std::hash<ozn::net::Endpoint> {
  std::size_t operator()(const ozn::net::Endpoint& endpoint) const {
    return ozn::net::hash_value(endpoint);
  }
};
