// Who is calling the store: the client id the peer announced and, when it
// presented one, the digest of its TLS certificate.
//
// An announced client id is taken as it stands unless a certificate is
// registered for it; then the peer must present that very certificate. The
// store's command-line tool ("velkdb-cli") and the schema reload serve only
// peers on this host that came in directly (Unix socket or loopback, without
// a certificate: remote writers relayed by the node proxy present theirs).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rpc/core/context.h"
#include "rpc/core/status.h"
#include "store/server/object.h"

namespace ozn::velkdb {

// Client id to the 32-byte SHA-256 digest of its registered certificate.
using ClientCertificateMap = std::unordered_map<std::string, std::string>;

inline constexpr char kStoreCliClientId[] = "velkdb-cli";

// The 32 digest bytes of the peer's certificate; none without one.
std::optional<std::string> PeerCertificateDigest(const rpc::ServerContext& context);

// A Unix-socket peer, or a TCP/TLS peer on a loopback address, that presented
// no certificate, and whose call no other process relayed.
bool IsLocalDirectCaller(const rpc::ServerContext& context);

// The identity check every store rpc makes first. SUCCESS, UNAUTHENTICATED
// for an empty client id, PERMISSION_DENIED otherwise. Refusals are logged.
rpc::Status AuthenticateCaller(const rpc::ServerContext& context, const ClientCertificateMap& certificates);

// The check of privileged operations (schema reload): a local direct caller.
rpc::Status CheckLocalCaller(const rpc::ServerContext& context, const std::string& operation);

// The store core's outcome in the RPC layer's codes. The text travels as a
// protobuf string, which peers decode as UTF-8, while store texts may quote
// binary object ids: it goes out through logging::PrintableText.
rpc::Status ToRpcStatus(const Status& status);

}  // namespace ozn::velkdb
