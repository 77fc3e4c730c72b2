/*
 * Checks the broker by the digest of its leaf certificate and turns AMQP failures into status
 * codes and texts. amqp_ssl_context creates the socket and hangs both VerifyPinned and a pointer
 * to the caller's AmqpTls on the TLS context; amqp_ssl_connect then runs the handshake, in which
 * VerifyPinned reads the digest back through that pointer. The digest must therefore be set before
 * connecting, and the AmqpTls must neither move nor die before amqp_ssl_free has cleared the
 * pointer.
 */
#include "mpa/agent/amqp_tls.h"

#include <amqp_ssl_socket.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace OznMpa {

namespace {

// Where the verify callback finds the pinned digest of its context.
int PinIndex() {
  // The index is reserved once per process, on first use, so that storing and reading the pointer
  // use the same slot.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Chain certificates are not judged (the leaf's pin is the trust); the leaf
// passes only with the pinned digest, whatever the chain's verdict.
int VerifyPinned(int, X509_STORE_CTX* store) {
  // Depth 0 is the leaf. Returning 1 for the certificates above it lets OpenSSL carry on to the
  // leaf even when an issuer is unknown.
  if (X509_STORE_CTX_get_error_depth(store) > 0) return 1;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* pin = static_cast<const AmqpTls*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), PinIndex()));
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The order matters: X509_digest fills digest and length before they are compared. A context
  // without a pin fails like a wrong certificate, so forgetting the fingerprint refuses the
  // connection.
  if (pin == nullptr || !pin->pinned || leaf == nullptr ||
      X509_digest(leaf, EVP_sha256(), digest, &length) != 1 || length != kThumbprintSize ||
      CRYPTO_memcmp(digest, pin->thumbprint.data(), kThumbprintSize) != 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

// ERR_get_error also removes what it returns, so this empties the calling thread's error queue and
// old entries do not turn up in a later message. Two entries come out as "first; second", none as
// an empty string.
std::string OpenSslErrors() {
  std::string text;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(e, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

}  // namespace

int amqp_ssl_context(amqp_connection_state_t state, AmqpTls& tls) {
  tls.socket = amqp_ssl_socket_new(state);
  if (tls.socket == nullptr) {
    tls.error = "cannot create the TLS socket: " + OpenSslErrors();
    return -1;
  }
  // The library's own checks would want a CA chain and a host name.
  amqp_ssl_socket_set_verify_peer(tls.socket, 0);
  amqp_ssl_socket_set_verify_hostname(tls.socket, 0);
  // Anything below TLS 1.2 is refused in the handshake.
  if (amqp_ssl_socket_set_ssl_versions(tls.socket, AMQP_TLSv1_2, AMQP_TLSvLATEST) != AMQP_STATUS_OK) {
    tls.error = "cannot limit the TLS versions";
    return -1;
  }
  auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(tls.socket));
  if (context == nullptr || SSL_CTX_set_ex_data(context, PinIndex(), &tls) != 1) {
    tls.error = "cannot reach the TLS context";
    return -1;
  }
  // Has to follow amqp_ssl_socket_set_verify_peer, which sets the verify mode on the same context
  // and would remove this callback. With SSL_VERIFY_PEER, a 0 from VerifyPinned aborts the
  // handshake.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, VerifyPinned);
  return 0;
}

// Copies exactly kThumbprintSize bytes, so the source must hold at least 32 and need not outlive
// the call.
void amqp_ssl_set_fingerprint(AmqpTls& tls, const uint8_t* thumbprint) {
  std::memcpy(tls.thumbprint.data(), thumbprint, kThumbprintSize);
  tls.pinned = true;
}

int amqp_ssl_connect(AmqpTls& tls, const std::string& host, uint32_t port) {
  if (tls.socket == nullptr) {
    tls.error = "no TLS context";
    return -1;
  }
  const int status = amqp_socket_open(tls.socket, host.c_str(), static_cast<int>(port));
  if (status == AMQP_STATUS_OK) return 0;
  tls.error = amqp_error_string2(status);
  const std::string details = OpenSslErrors();
  if (!details.empty()) tls.error += " (" + details + ")";
  return status;
}

const char* amqp_ssl_error(const AmqpTls& tls) { return tls.error.c_str(); }

// Must run while the connection state still exists, since it reaches the context through the
// socket that state owns. A second call finds a null socket and changes nothing.
void amqp_ssl_free(AmqpTls& tls) {
  if (tls.socket != nullptr) {
    if (auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(tls.socket))) {
      SSL_CTX_set_ex_data(context, PinIndex(), nullptr);
    }
  }
  tls.socket = nullptr;
}

int die_on_amqp_error(const char* context, char* buffer, size_t size, amqp_rpc_reply_t reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return 0;
    case AMQP_RESPONSE_NONE:
      std::snprintf(buffer, size, "%s: missing RPC reply type", context);
      return -1;
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      std::snprintf(buffer, size, "%s: %s", context, amqp_error_string2(reply.library_error));
      // A library error of 0 becomes -1, so that a failure is not returned as success.
      return reply.library_error != 0 ? reply.library_error : -1;
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      // The method id decides which struct `decoded` points to. The reply text is counted bytes
      // without a terminator, hence the length given to %.*s.
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        std::snprintf(buffer, size, "%s: server connection error %u, message: %.*s", context,
                      m->reply_code, static_cast<int>(m->reply_text.len),
                      static_cast<const char*>(m->reply_text.bytes));
      } else if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        std::snprintf(buffer, size, "%s: server channel error %u, message: %.*s", context,
                      m->reply_code, static_cast<int>(m->reply_text.len),
                      static_cast<const char*>(m->reply_text.bytes));
      } else {
        std::snprintf(buffer, size, "%s: unknown server error, method id 0x%08X", context,
                      reply.reply.id);
      }
      return -1;
  }
  std::snprintf(buffer, size, "%s: unknown reply type %d", context, static_cast<int>(reply.reply_type));
  return -1;
}

// Positive statuses also count as success and give 0; the buffer is written only for negative
// ones.
int die_on_error(int status, const char* context, char* buffer, size_t size) {
  if (status >= 0) return 0;
  std::snprintf(buffer, size, "%s: %s", context, amqp_error_string2(status));
  return status;
}

}  // namespace OznMpa
