// How the network transport creates and tunes one socket or acceptor, and
// the functions that apply those options.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/optional.hpp>

namespace ozn::net {

struct AcceptorOptions {
  bool reuse_address = true;
  boost::optional<uint32_t> backlog;

  std::string to_string() const;
};

// The connect limit the layers that build connection options apply when
// their caller named none (the connection itself applies only what it is
// given): an address that never answers must not hold a connection in
// Connecting for ever.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30000};

struct ConnectionOptions {
  struct UdsOptions {
    bool mkdir = false;
    boost::optional<uint32_t> perm;

    std::string to_string() const;
  };

  // Carried for the connection layers; the socket is not given it. Unset or
  // 0: the connection sets no limit on its connect.
  boost::optional<std::chrono::milliseconds> timeout;
  AcceptorOptions acceptor;
  std::string ns;
  boost::optional<bool> keepalive;
  boost::optional<int32_t> keepalive_idle;
  boost::optional<int32_t> keepalive_count;
  boost::optional<int32_t> keepalive_interval;
  UdsOptions uds;
  // Seconds; negative means lingering off.
  boost::optional<int32_t> linger = -1;
  std::string sctx_id;
  uint64_t window = 0;

  std::string to_string() const;
};

// Socket option at SOL_SOCKET that places a socket in a named network stack.
inline constexpr int kSocketOptionNetworkStack = 4122;

// Each raises boost::system::system_error ("set_option") for the options
// that must hold; the three keep-alive tunings only log their failure.
void SetSocketOpts(const ConnectionOptions& options, boost::asio::ip::tcp::socket& socket);
void SetAcceptorOpts(const ConnectionOptions& options, boost::asio::ip::tcp::acceptor& acceptor);
void SetAcceptorOpts(const ConnectionOptions& options,
                     boost::asio::local::stream_protocol::acceptor& acceptor,
                     const std::string& path);
// Raises boost::filesystem::filesystem_error when the bits cannot be set.
void ApplyUdsAcceptorFileOpts(const ConnectionOptions& options,
                              boost::asio::local::stream_protocol::acceptor& acceptor,
                              const std::string& path);

// Held by the transport around creating a TCP socket or acceptor.
class ApplyConnOptions {
 public:
  explicit ApplyConnOptions(const ConnectionOptions& options) : options_(options) {}
  ApplyConnOptions(const ApplyConnOptions&) = delete;
  ApplyConnOptions& operator=(const ApplyConnOptions&) = delete;

 private:
  [[maybe_unused]] const ConnectionOptions& options_;
};

}  // namespace ozn::net
