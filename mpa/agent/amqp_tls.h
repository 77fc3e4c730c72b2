// The TLS side of an AMQP connection, over the library's own TLS socket:
// the broker's certificate is accepted only when the SHA-256 digest of its
// DER form is the configured thumbprint (no CA chain, no host name: the pin
// is the trust). Also the two checks that turn library results into a
// status and a text.
#pragma once

#include <amqp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace OznMpa {

inline constexpr size_t kThumbprintSize = 32;
inline constexpr size_t kErrorTextSize = 512;

struct AmqpTls {
  amqp_socket_t* socket = nullptr;  // owned by the connection state
  std::array<uint8_t, kThumbprintSize> thumbprint{};
  bool pinned = false;
  std::string error;
};

// 0, or non-zero with the reason in tls.error.
int amqp_ssl_context(amqp_connection_state_t state, AmqpTls& tls);
void amqp_ssl_set_fingerprint(AmqpTls& tls, const uint8_t* thumbprint);
int amqp_ssl_connect(AmqpTls& tls, const std::string& host, uint32_t port);
const char* amqp_ssl_error(const AmqpTls& tls);
// Forgets the socket, which the connection state frees when destroyed.
void amqp_ssl_free(AmqpTls& tls);

// 0 for a normal reply; otherwise non-zero with "<context>: <reason>" in
// `buffer`.
int die_on_amqp_error(const char* context, char* buffer, size_t size, amqp_rpc_reply_t reply);
// 0 for a library status of success; otherwise the status with a text.
int die_on_error(int status, const char* context, char* buffer, size_t size = kErrorTextSize);

}  // namespace OznMpa
