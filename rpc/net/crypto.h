// Thin, failure-reporting helpers over the TLS library: its error category,
// the net and crypto exception types, digest texts, FIPS switching, random
// bytes and the setters that configure a TLS context.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/array.hpp>
#include <boost/system/error_code.hpp>

#include "common/logging/logger.h"
#include "rpc/net/result.h"

struct ssl_ctx_st;

namespace ozn::crypto {

// Records of the crypto helpers are built only at levels up to this value
// (and up to ozn::Logger::logLevel). Starts at 4 (INFO).
extern int32_t library_log_level;
inline constexpr const char* kLogComponent = "ozn-crypto";

class exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ozn::crypto::exception ("%s: %i-%s") unless `ec` is clear.
void throw_error(const boost::system::error_code& ec);

namespace openssl::error {
// "ozn.net.openssl"; a value is a packed library error code.
const boost::system::error_category& get_category();
}  // namespace openssl::error

// The first queued library error (read once) as an error code; a generic
// "not supported" code when the queue holds nothing.
boost::system::error_code last_openssl_error();
// The library error queue is per thread; every reported call clears it first.
void clear_openssl_errors();

typedef boost::array<unsigned char, 32ul> Sha256Digest;
typedef boost::array<unsigned char, 64ul> Sha512Digest;

std::string DigestToHexString(const Sha256Digest& digest);
std::string DigestToHexString(const Sha512Digest& digest);

namespace detail {
uint8_t hex_char_to_uint8(char c);
}  // namespace detail

// Exactly 2N hexadecimal digits of either case; anything else is EINVAL.
template <typename Digest>
ozn::result<Digest> DigestFromHexString(const std::string& text);
extern template ozn::result<Sha256Digest> DigestFromHexString<Sha256Digest>(const std::string&);
extern template ozn::result<Sha512Digest> DigestFromHexString<Sha512Digest>(const std::string&);
inline ozn::result<Sha256Digest> Sha256DigestFromHexString(const std::string& text) {
  return DigestFromHexString<Sha256Digest>(text);
}
inline ozn::result<Sha512Digest> Sha512DigestFromHexString(const std::string& text) {
  return DigestFromHexString<Sha512Digest>(text);
}

boost::system::error_code try_set_fips_mode(bool enable);
void set_fips_mode(bool enable, boost::system::error_code& ec);
void set_fips_mode(bool enable);
bool fips_mode();

// A 32-bit random source over the library's generator.
class fips_random_device {
 public:
  typedef unsigned int result_type;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return 0xffffffffu; }

  boost::system::error_code generate(unsigned char* buffer, unsigned long count);
  unsigned int operator()(boost::system::error_code& ec);
  unsigned int operator()();
};

namespace tls {

// !SHA1: OpenSSL 3 no longer drops the CBC suites with SHA-1 MACs on its own.
inline constexpr const char* APPROVED_TLS_CIPHER_SUITES = "!aNULL:ECDHE+AES:!SSLv3:!SHA1";
inline constexpr const char* APPROVED_TLS_CURVES = "P-521:P-384:P-256";
// Old protocols off, no tickets, no resumption on renegotiation, no
// compression, server cipher order, and TLS 1.3 off: only TLS 1.2 remains.
// The builder also pins the minimum and maximum protocol version.
extern const long SAFE_TLSv1_2_OPTIONS;

void set_cipher_list(ssl_ctx_st* ctx, const char* list, boost::system::error_code& ec);
void set_cipher_list(ssl_ctx_st* ctx, const char* list);
void set_curves_list(ssl_ctx_st* ctx, const char* list, boost::system::error_code& ec);
void set_curve_list(ssl_ctx_st* ctx, const char* list);
// The library picks the ECDH group on its own; kept for callers, always succeeds.
void set_ecdh_auto(ssl_ctx_st* ctx, bool on, boost::system::error_code& ec);
void set_ecdh_auto(ssl_ctx_st* ctx, bool on);
void set_mode(ssl_ctx_st* ctx, long mode, boost::system::error_code& ec);
void set_mode(ssl_ctx_st* ctx, long mode);

}  // namespace tls

}  // namespace ozn::crypto

#define OZN_CRYPTO_LOG(level) \
  OZN_LIB_LOG(::ozn::crypto::library_log_level, level).s2comp(::ozn::crypto::kLogComponent)
