/*
 * Splits endpoint texts into parts and words the names of the two ends of a Unix-domain socket. An
 * endpoint first stores its text in a shared block, then cuts that copy into scheme, authority and
 * path, and the authority into host and port, so the views and the text live and die together. A
 * socket end is named by its path if it has one. Otherwise a process id stands in: our own for the
 * local end, the peer's credentials for the remote end. The public socket functions report failure
 * through an error code, and the throwing forms wrap them.
 */
#include "rpc/net/endpoint.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <boost/system/system_error.hpp>

#include "common/core/strings.h"

namespace ozn::net {

namespace {
constexpr std::size_t kPlainPortDigits = 5;
}  // namespace

bool uri_parse(const boost::string_ref& text, boost::string_ref& scheme,
               boost::string_ref& authority, boost::string_ref& path) {
  if (text.empty()) return true;
  std::size_t cursor = 0;
  const std::size_t colon = text.find(':');
  // A colon in first place names no scheme: the cursor stays at 0 and ":x" becomes the path as a
  // whole.
  if (colon != boost::string_ref::npos && colon > 0) {
    scheme = text.substr(0, colon);
    cursor = colon + 1;
  }
  if (cursor >= text.size()) return true;
  // substr shortens its count at the end of the text, so a single character left over compares
  // unequal and is not read past.
  if (text.substr(cursor, 2) == "//") {
    const std::size_t start = cursor + 2;
    const boost::string_ref rest = text.substr(start);
    const std::size_t slash = rest.find('/');
    if (slash == boost::string_ref::npos) {
      authority = rest;
    } else {
      authority = rest.substr(0, slash);
      // The slash stays with the path, which keeps a socket file's path absolute.
      path = rest.substr(slash);
    }
    return true;
  }
  path = text.substr(cursor);
  return true;
}

bool uri_parse_authority(const boost::string_ref& authority, boost::string_ref& host,
                         uint16_t& port) {
  if (authority.empty()) return true;
  const std::size_t colon = authority.find(':');
  // Without a colon, or with one in first place, the whole authority is the host.
  if (colon == boost::string_ref::npos || colon == 0) {
    host = authority;
    return true;
  }
  host = authority.substr(0, colon);
  // atoi stops at the first non-digit, which may lie past the authority (the
  // path's "/"); the endpoint's text is NUL-terminated, so reading on is safe.
  // Up to five plain digits, the usual port, cannot overflow and need no
  // call; signs, spaces and longer numbers are left to atoi.
  const char* digits = authority.data() + colon + 1;
  unsigned value = 0;
  std::size_t n = 0;
  while (n < kPlainPortDigits && digits[n] >= '0' && digits[n] <= '9') {
    value = value * 10 + static_cast<unsigned>(digits[n] - '0');
    ++n;
  }
  // "4097" stops after four digits and is stored here. In "100000" a sixth digit follows, and in
  // "host:" there is none, so both go to atoi, which gives 0 for the latter.
  if (n != 0 && !(digits[n] >= '0' && digits[n] <= '9')) {
    port = static_cast<uint16_t>(value);
  } else {
    port = static_cast<uint16_t>(std::atoi(digits));
  }
  return true;
}

// The string must be in its final place before it is parsed, because the views point into its
// characters. Moving the shared pointer afterwards does not move the string.
Endpoint::Endpoint(const std::string& text) {
  auto parts = std::make_shared<Parts>();
  parts->url = text;
  const boost::string_ref whole(parts->url);
  uri_parse(whole, parts->scheme, parts->authority, parts->path);
  uri_parse_authority(parts->authority, parts->host, parts->port);
  parts_ = std::move(parts);
}

// Endpoints made without a text hold no block and share this one, so the accessors can return
// references for them too.
const Endpoint::Parts& Endpoint::empty_parts() {
  static const Parts empty;
  return empty;
}

namespace detail {

void append_decimal(std::string& out, unsigned value) {
  // Sixteen characters exceed the ten digits of the largest 32-bit value, so the result of
  // to_chars needs no check.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  out.append(digits, end);
}

namespace {
// The process id for the names of unbound sockets, asked of the kernel once
// per process (a forked child asks again) rather than once per connect.
std::atomic<pid_t> own_pid{0};
pid_t process_id() {
  // The static makes the handler register once. It runs in the child only, so the parent keeps its
  // stored id.
  static const int forget_in_child = ::pthread_atfork(nullptr, nullptr, [] { own_pid.store(0); });
  (void)forget_in_child;
  pid_t pid = own_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    // Threads that race here store the same id, so relaxed order is enough.
    own_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Every client names its unbound end so: the text is put together once per
// thread and process, not on every connect.
const std::string& unbound_endpoint_string() {
  thread_local pid_t built_for = 0;
  thread_local std::string text;
  const pid_t pid = process_id();
  // After a fork the child's thread inherits the parent's text; the differing id makes it build
  // its own.
  if (built_for != pid) {
    text = "unix://...(pid:";
    append_decimal(text, static_cast<unsigned>(pid));
    text += ')';
    built_for = pid;
  }
  return text;
}

}  // namespace

std::string local_endpoint_string(const boost::asio::local::stream_protocol::endpoint& local) {
  const std::string path = local.path();
  if (!path.empty()) return "unix://" + path;
  return unbound_endpoint_string();
}

std::string socket_remote_endpoint(const boost::asio::local::stream_protocol::endpoint& peer,
                                   const boost::asio::local::stream_protocol::endpoint& own,
                                   int fd) {
  return socket_remote_endpoint_bound_at(peer, own.path(), fd);
}

namespace {
constexpr std::string_view kUnixScheme = "unix://";
// sizeof counts the terminating NUL, which put_credentials does not write, so the widest text fits
// with a byte to spare.
constexpr std::size_t kCredentialsMax = sizeof("(pid:4294967295 uid:4294967295 gid:4294967295)");
constexpr std::size_t kDecimalMax = sizeof("4294967295") - 1;

// Writes "(pid:%u uid:%u gid:%u)" at `out` and returns its end: every
// accepted peer is named so, in one go rather than by appends.
char* put_credentials(char* out, const ucred& cred) {
  const auto put = [&out](std::string_view label, unsigned value) {
    std::memcpy(out, label.data(), label.size());
    out = std::to_chars(out + label.size(), out + label.size() + kDecimalMax, value).ptr;
  };
  put("(pid:", static_cast<unsigned>(cred.pid));
  put(" uid:", static_cast<unsigned>(cred.uid));
  put(" gid:", static_cast<unsigned>(cred.gid));
  *out++ = ')';
  return out;
}
}  // namespace

std::string socket_remote_endpoint_bound_at(
    const boost::asio::local::stream_protocol::endpoint& peer, std::string_view own_path, int fd) {
  const std::string peer_path = peer.path();
  if (!peer_path.empty()) return "unix://" + peer_path;
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return "unix://...";
  char credentials[kCredentialsMax];
  const std::size_t credentials_size =
      static_cast<std::size_t>(put_credentials(credentials, cred) - credentials);
  const std::string_view own = own_path.empty() ? std::string_view("...") : own_path;
  std::string text;
  text.reserve(kUnixScheme.size() + own.size() + credentials_size);
  text.append(kUnixScheme).append(own).append(credentials, credentials_size);
  return text;
}

bool parse_dotted_quad(boost::string_ref text, std::array<unsigned char, 4>& bytes) {
  std::size_t octet = 0;
  std::size_t i = 0;
  while (true) {
    if (i == text.size() || text[i] < '0' || text[i] > '9') return false;
    unsigned value = 0;
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      // Testing after each digit keeps the value at 2559 or less, so it cannot overflow. "0"
      // passes, while "01" fails at its second digit.
      if (value > 255 || (i > start && text[start] == '0')) return false;
      ++i;
    }
    bytes[octet++] = static_cast<unsigned char>(value);
    // The fourth number must end the text, so "1.2.3.4.5" fails. On failure the bytes read so far
    // stay written.
    if (octet == bytes.size()) return i == text.size();
    if (i == text.size() || text[i] != '.') return false;
    ++i;
  }
}

}  // namespace detail

namespace {

using UnixSocket = boost::asio::local::stream_protocol::socket;

bool check_open(const UnixSocket& socket, boost::system::error_code& ec) {
  if (socket.is_open()) return true;
  ec = boost::system::error_code(EBADF, boost::system::system_category());
  return false;
}

}  // namespace

std::string socket_local_endpoint(const UnixSocket& socket, boost::system::error_code& ec) {
  if (!check_open(socket, ec)) return "error";
  auto local = socket.local_endpoint(ec);
  if (ec) return "error";
  return detail::local_endpoint_string(local);
}

std::string socket_remote_endpoint(const UnixSocket& socket, boost::system::error_code& ec) {
  if (!check_open(socket, ec)) return "error";
  auto peer = socket.remote_endpoint(ec);
  if (ec) return "error";
  // The socket's own end is needed as well, since an unbound peer is named by it.
  auto own = socket.local_endpoint(ec);
  if (ec) return "error";
  return detail::socket_remote_endpoint(peer, own,
                                        const_cast<UnixSocket&>(socket).native_handle());
}

std::string socket_local_endpoint(const UnixSocket& socket) {
  boost::system::error_code ec;
  std::string text = socket_local_endpoint(socket, ec);
  if (ec) throw boost::system::system_error(ec, "local_endpoint");
  return text;
}

std::string socket_remote_endpoint(const UnixSocket& socket) {
  boost::system::error_code ec;
  std::string text = socket_remote_endpoint(socket, ec);
  if (ec) throw boost::system::system_error(ec, "remote_endpoint");
  return text;
}

}  // namespace ozn::net
