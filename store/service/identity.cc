/*
 * Decides whether a call may go on from what its context tells: the announced client id, the
 * digest of the peer's certificate, the remote endpoint and whether the call was relayed.
 * AuthenticateCaller settles the certificate question first and then holds the command-line client
 * to local connections, while CheckLocalCaller applies the same locality test to an operation
 * whoever the client is. Nothing is kept between calls; the certificate map belongs to the caller
 * and is only read.
 */
#include "store/service/identity.h"

#include <boost/asio/ip/address.hpp>

#include "store/server/log.h"
#include "store/server/write_requests.h"

namespace ozn::velkdb {

namespace {

// The address part of "tcp://a.b.c.d:port", "ssl-tcp://[::1]:port" and the like.
std::string HostOf(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  std::string authority = url.substr(scheme_end + 3);
  // Brackets are handled before the port, because an IPv6 address has colons of its own.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
  }
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos) authority.resize(colon);
  return authority;
}

// Only literal addresses count. No name is resolved, so "localhost" fails to parse and is not
// loopback.
bool IsLoopback(const std::string& host) {
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  // A dual-stack socket reports an IPv4 peer as ::ffff:127.0.0.1. The IPv6 test accepts ::1 alone,
  // so the IPv4 address is unwrapped and tested by its own rule.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

rpc::Status Refuse(int32_t code, const std::string& text) {
  // The text can quote the client's id, so it goes in as an argument; a percent sign in it must
  // not be read as a format.
  VKD_LOG(OZN_ERROR, "VKD0702").put("%s", text.c_str());
  return rpc::Status(code, text);
}

}  // namespace

std::optional<std::string> PeerCertificateDigest(const rpc::ServerContext& context) {
  const auto& digest = context.peer_authentication.certificate_sha256_digest();
  if (!digest) return std::nullopt;
  // Raw bytes, not hex, which is the form ClientCertificateMap holds.
  return std::string(reinterpret_cast<const char*>(digest->data()), digest->size());
}

bool IsLocalDirectCaller(const rpc::ServerContext& context) {
  // A relayed call comes on the relaying process's connection: its address
  // and missing certificate say nothing of the caller.
  if (context.relayed()) return false;
  if (context.peer_authentication.certificate_sha256_digest()) return false;
  const std::string& url = context.remote_endpoint.url();
  // rfind with position 0 is a prefix test. A Unix socket can only be reached from this host, so
  // its path is not examined; a scheme that is none of these three counts as remote.
  if (url.rfind("unix://", 0) == 0) return true;
  if (url.rfind("tcp://", 0) != 0 && url.rfind("ssl-tcp://", 0) != 0) return false;
  return IsLoopback(HostOf(url));
}

rpc::Status AuthenticateCaller(const rpc::ServerContext& context, const ClientCertificateMap& certificates) {
  const std::string& client = context.client_id;
  if (client.empty()) {
    return rpc::Status(rpc::Status::UNAUTHENTICATED, "Unable to authenticate client. Missing client id.");
  }
  // A presented certificate is always put to CheckClientCertificate, even when the map has no
  // entry for the client. The branch after it covers an entry without a certificate; with neither,
  // the id is accepted as announced.
  if (std::optional<std::string> digest = PeerCertificateDigest(context)) {
    Status checked = CheckClientCertificate(certificates, client, *digest);
    if (!checked.ok()) return ToRpcStatus(checked);
  } else if (certificates.count(client) != 0) {
    // A registered certificate is what makes the id trustworthy: without it
    // anyone could announce the id.
    return Refuse(rpc::Status::PERMISSION_DENIED, "Client " + client + " must present its registered certificate");
  }
  // This comes on top of the certificate check. As IsLocalDirectCaller is false for a peer with a
  // certificate, this client is refused when it presents one, even over loopback.
  if (client == kStoreCliClientId && !IsLocalDirectCaller(context)) {
    return Refuse(rpc::Status::PERMISSION_DENIED,
                  "Client " + client + " is served only on local connections, not from " +
                      context.remote_endpoint.url());
  }
  return rpc::Status(rpc::Status::SUCCESS);
}

rpc::Status CheckLocalCaller(const rpc::ServerContext& context, const std::string& operation) {
  if (IsLocalDirectCaller(context)) return rpc::Status(rpc::Status::SUCCESS);
  return Refuse(rpc::Status::PERMISSION_DENIED,
                operation + " is served only on local connections, not from " + context.remote_endpoint.url());
}

rpc::Status ToRpcStatus(const Status& status) {
  // A code that matches no case stays UNKNOWN, so it cannot pass for success.
  int32_t code = rpc::Status::UNKNOWN;
  switch (status.code) {
    case Status::SUCCESS: code = rpc::Status::SUCCESS; break;
    case Status::INVALID_ARGUMENT: code = rpc::Status::INVALID_ARGUMENT; break;
    case Status::NOT_FOUND: code = rpc::Status::NOT_FOUND; break;
    case Status::ALREADY_EXISTS: code = rpc::Status::ALREADY_EXISTS; break;
    case Status::PERMISSION_DENIED: code = rpc::Status::PERMISSION_DENIED; break;
    case Status::RESOURCE_EXHAUSTED: code = rpc::Status::RESOURCE_EXHAUSTED; break;
    case Status::FAILED_PRECONDITION: code = rpc::Status::FAILED_PRECONDITION; break;
    case Status::ABORTED: code = rpc::Status::ABORTED; break;
    case Status::INTERNAL: code = rpc::Status::INTERNAL; break;
    case Status::DATA_LOSS: code = rpc::Status::DATA_LOSS; break;
    case Status::UNAUTHENTICATED: code = rpc::Status::UNAUTHENTICATED; break;
  }
  return rpc::Status(code, logging::PrintableText(status.message));
}

}  // namespace ozn::velkdb
