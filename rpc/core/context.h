// What a call carries about its caller: client id and custom headers (sent
// in the HeadersMsg of a call's first message), and on the server side the
// peer's endpoint and certificate.
#pragma once

#include <string>
#include <unordered_map>

#include <boost/functional/hash.hpp>

#include "rpc/net/endpoint.h"
#include "rpc/net/tls_security.h"

namespace ozn::rpc {

class OznRpcMessage;

class BaseContext {
 public:
  typedef std::unordered_map<std::string, std::string, boost::hash<std::string>> HeaderMap;
  // Header keys that map onto a string field of the context; empty: every
  // received header lands in `headers`.
  typedef std::unordered_map<std::string, std::string BaseContext::*,
                             boost::hash<std::string>>
      StandardHeaders;

  BaseContext() = default;
  BaseContext(const BaseContext&) = default;
  BaseContext& operator=(const BaseContext&) = default;
  virtual ~BaseContext() = default;

  // One HeaderMsg per entry, and client_id when not empty. Always true.
  bool PackTo(OznRpcMessage& msg) const;
  // False (ERROR RPC150) at the first entry missing its key or value; the
  // entries before it stay. A repeated key keeps its first value.
  bool UnpackFrom(const OznRpcMessage& msg);

  static const StandardHeaders& InitStandardHeaders();
  static const StandardHeaders& standard_headers;

  std::string client_id;
  HeaderMap headers;
};

class ClientContext : public BaseContext {
 public:
  ClientContext() = default;
  ~ClientContext() override = default;

  // Replaces an earlier value of the key.
  void Add(const std::string& key, const std::string& value) { headers[key] = value; }
};

class ServerContext : public BaseContext {
 public:
  ServerContext() = default;
  ServerContext(const net::Endpoint& remote, const net::PeerAuthentication& peer)
      : remote_endpoint(remote), peer_authentication(peer) {}
  ServerContext(const ServerContext&) = default;
  ServerContext& operator=(const ServerContext&) = default;
  ~ServerContext() override = default;

  net::Endpoint remote_endpoint;
  net::PeerAuthentication peer_authentication;
  // Where the process that relayed the call got it from, as that process
  // saw it; empty for a call that came directly. A relayed call's remote
  // endpoint and certificate are the relaying process's, not the caller's.
  std::string relayed_from;
  bool relayed() const { return !relayed_from.empty(); }
};

}  // namespace ozn::rpc
