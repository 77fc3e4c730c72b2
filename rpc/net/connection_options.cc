/*
 * Applies connection options to sockets and acceptors, and renders them as text for the log. TCP
 * sockets and TCP acceptors share one template, which sets the network stack, address reuse,
 * keep-alive and linger in that order. A Unix-domain acceptor gets address reuse only; the
 * permission bits of its socket file are set by a separate call, which needs the file to exist
 * already.
 */
#include "rpc/net/connection_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/socket_base.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "common/core/strings.h"
#include "rpc/net/library_log_level.h"

namespace ozn::net {

namespace {

void add_part(std::string& out, const std::string& part) {
  // The text starts as "{", so a size above 1 means a part is already there: "{" becomes "{mkdir",
  // then "{mkdir perm:0755".
  if (out.size() > 1) out += ' ';
  out += part;
}

// Largest values the kernel takes for the three keep-alive tunings.
constexpr int32_t kMaxKeepIdle = 32767;
constexpr int32_t kMaxKeepCount = 127;
constexpr int32_t kMaxKeepInterval = 32767;

void raise_if(const boost::system::error_code& ec) {
  if (ec) throw boost::system::system_error(ec, "set_option");
}

template <typename Socket>
void socket_set_option_reuse_address(const ConnectionOptions& options, Socket& socket) {
  // Decided at compile time: acceptors of both kinds get the option, a connected TCP socket does
  // not.
  if constexpr (!std::is_same_v<Socket, boost::asio::ip::tcp::socket>) {
    if (options.acceptor.reuse_address) {
      boost::system::error_code ec;
      socket.set_option(boost::asio::socket_base::reuse_address(true), ec);
      raise_if(ec);
    }
  }
}

template <typename Socket>
void set_tcp_socket_option_if_nonzero(Socket& socket, int option, const char* option_name,
                                      const boost::optional<int32_t>& value, int32_t max) {
  // Only an unset value is skipped. A value of 0 goes on to the range check and is logged as
  // EINVAL.
  if (!value) return;
  const int fd = socket.native_handle();
  int err = 0;
  // Values the kernel would refuse (0, negative, too large) are caught here,
  // so a bad configuration is reported the same way for every kernel.
  if (*value < 1 || *value > max) {
    err = EINVAL;
  } else {
    int v = *value;
    // errno is copied at once, before the logging below can change it.
    if (::setsockopt(fd, IPPROTO_TCP, option, &v, sizeof(v)) != 0) err = errno;
  }
  if (err != 0) {
    OZN_NET_LOG(ozn::OZN_WARNING)
        .put("Failed to set %s to %d for fd %d (error %d:%s)", option_name, *value, fd, err,
             std::strerror(err));
  }
}

template <typename Socket>
void SetSocketOptions(const ConnectionOptions& options, Socket& socket) {
  OZN_NET_LOG(ozn::OZN_DEBUG).put("Setting socket options %s", options.to_string().c_str());
  // The name is passed by length, without a terminating null. An empty name leaves the socket in
  // the stack it already has.
  if (!options.ns.empty()) {
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, kSocketOptionNetworkStack,
                     options.ns.data(), static_cast<socklen_t>(options.ns.size())) != 0) {
      raise_if(boost::system::error_code(errno, boost::system::system_category()));
    }
  }
  socket_set_option_reuse_address(options, socket);
  // Unset and false both leave the socket's keep-alive setting untouched, and the three tunings
  // are then ignored.
  if (options.keepalive && *options.keepalive) {
    boost::system::error_code ec;
    socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
    raise_if(ec);
    set_tcp_socket_option_if_nonzero(socket, TCP_KEEPIDLE, "TCP_KEEPIDLE",
                                     options.keepalive_idle, kMaxKeepIdle);
    set_tcp_socket_option_if_nonzero(socket, TCP_KEEPCNT, "TCP_KEEPCNT",
                                     options.keepalive_count, kMaxKeepCount);
    set_tcp_socket_option_if_nonzero(socket, TCP_KEEPINTVL, "TCP_KEEPINTVL",
                                     options.keepalive_interval, kMaxKeepInterval);
  }
  if (options.linger) {
    const int32_t value = *options.linger;
    boost::system::error_code ec;
    // A negative value turns lingering off with time 0, so -1 gives (false, 0) and 5 gives (true,
    // 5). Zero is different: lingering is on with no wait, so closing a TCP connection drops
    // unsent data and resets it.
    socket.set_option(boost::asio::socket_base::linger(value >= 0, value >= 0 ? value : 0), ec);
    raise_if(ec);
  }
}

}  // namespace

std::string AcceptorOptions::to_string() const {
  std::string out = "{";
  if (reuse_address) add_part(out, "reuse_address");
  if (backlog) add_part(out, string_format("backlog:%u", *backlog));
  out += "}";
  return out;
}

std::string ConnectionOptions::UdsOptions::to_string() const {
  std::string out = "{";
  if (mkdir) add_part(out, "mkdir");
  // Printed in octal, padded to four digits: 493 appears as perm:0755.
  if (perm) add_part(out, string_format("perm:%04o", *perm));
  out += "}";
  return out;
}

std::string ConnectionOptions::to_string() const {
  std::string out = "{";
  if (timeout) add_part(out, string_format("timeout:%lims", static_cast<long>(timeout->count())));
  add_part(out, "acceptor:" + acceptor.to_string());
  if (!ns.empty()) add_part(out, "ns:" + ns);
  // Printed whenever the flag is set, even to false, with unset tunings shown as 0. Idle 60, count
  // 5 and interval 10 give keepalive:{60s+5*10s}.
  if (keepalive) {
    add_part(out, string_format("keepalive:{%is+%i*%is}", keepalive_idle.value_or(0),
                                keepalive_count.value_or(0), keepalive_interval.value_or(0)));
  }
  if (linger) {
    const bool on = *linger >= 0;
    add_part(out, string_format("linger:{%s,%is}", on ? "on" : "off", on ? *linger : 0));
  }
  add_part(out, "uds:" + uds.to_string());
  if (!sctx_id.empty()) add_part(out, "sctx-id:" + sctx_id);
  add_part(out, string_format("window:%lu", static_cast<unsigned long>(window)));
  out += "}";
  return out;
}

void SetSocketOpts(const ConnectionOptions& options, boost::asio::ip::tcp::socket& socket) {
  SetSocketOptions(options, socket);
}

void SetAcceptorOpts(const ConnectionOptions& options, boost::asio::ip::tcp::acceptor& acceptor) {
  SetSocketOptions(options, acceptor);
}

void SetAcceptorOpts(const ConnectionOptions& options,
                     boost::asio::local::stream_protocol::acceptor& acceptor,
                     const std::string& path) {
  OZN_NET_LOG(ozn::OZN_DEBUG).put("Setting socket options %s", options.to_string().c_str());
  socket_set_option_reuse_address(options, acceptor);
}

void ApplyUdsAcceptorFileOpts(const ConnectionOptions& options,
                              boost::asio::local::stream_protocol::acceptor& acceptor,
                              const std::string& path) {
  OZN_NET_LOG(ozn::OZN_DEBUG).put("Applying UDS file options %s", options.to_string().c_str());
  if (options.uds.perm) {
    // The mask keeps the permission, set-id and sticky bits, so 0100755 becomes 0755. Higher bits
    // must go because Boost reads some of them as flags, such as add_perms.
    boost::filesystem::permissions(path, static_cast<boost::filesystem::perms>(*options.uds.perm &
                                                                               07777));
  }
}

}  // namespace ozn::net
