/*
 * Turns the library's error queue into error codes and exceptions, parses and prints digests,
 * switches FIPS mode, draws random numbers and configures TLS contexts. The FIPS switch, the
 * random generator and the cipher, curve and mode setters share one pattern: clear the thread's
 * error queue, call the library, and on failure fetch the queued error, log it and report it.
 * Throwing overloads wrap the forms that report an error_code.
 */
#include "rpc/net/crypto.h"

#include <cerrno>
#include <mutex>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "common/core/strings.h"

namespace ozn::crypto {

int32_t library_log_level = 4;

namespace openssl::error {
namespace {

class OpenSslCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ozn.net.openssl"; }
  std::string message(int value) const override {
    // Going through unsigned int stops sign extension where long is wider: a stored 0x80000002 is
    // a negative int and would otherwise widen to 0xffffffff80000002.
    const unsigned long code = static_cast<unsigned int>(value);
    const char* lib = ERR_lib_error_string(code);
    // The library no longer records function names.
    const char* func = "";
    const char* reason = ERR_reason_error_string(code);
    // The library returns null for codes it has no text for, hence the fallbacks. The middle field
    // stays empty, as in "SSL routines::no cipher match".
    return ozn::string_format("%s:%s:%s", lib ? lib : "", func ? func : "",
                              reason ? reason : "");
  }
};

}  // namespace

const boost::system::error_category& get_category() {
  // One shared instance, because error codes compare their categories by address.
  static const OpenSslCategory instance;
  return instance;
}

}  // namespace openssl::error

boost::system::error_code last_openssl_error() {
  // Removes the oldest entry from the calling thread's queue, so a second call yields the next
  // one.
  const unsigned long code = ERR_get_error();
  if (code == 0) {
    // An error code of 0 would read as success, so an empty queue still yields a failure.
    return boost::system::error_code(ENOTSUP, boost::system::generic_category());
  }
  return boost::system::error_code(static_cast<int>(static_cast<unsigned int>(code)),
                                   openssl::error::get_category());
}

void clear_openssl_errors() { ERR_clear_error(); }

void throw_error(const boost::system::error_code& ec) {
  if (!ec) return;
  // On Linux, ENOTSUP from an empty queue reads "generic: 95-Operation not supported".
  throw exception(ozn::string_format("%s: %i-%s", ec.category().name(), ec.value(),
                                     ec.message().c_str()));
}

namespace {

template <std::size_t N>
std::string to_hex(const boost::array<unsigned char, N>& digest) {
  return ozn::hex_string(digest.data(), digest.size());
}

}  // namespace

std::string DigestToHexString(const Sha256Digest& digest) { return to_hex(digest); }
std::string DigestToHexString(const Sha512Digest& digest) { return to_hex(digest); }

namespace detail {
uint8_t hex_char_to_uint8(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  // Outside the range of a hex digit, so callers detect a bad character by testing for more than
  // 15.
  return 255;
}
}  // namespace detail

template <typename Digest>
ozn::result<Digest> DigestFromHexString(const std::string& text) {
  const boost::system::error_code invalid(EINVAL, boost::system::generic_category());
  Digest digest;
  // The length must match exactly: a 32-byte digest takes 64 characters, with no prefix or
  // separators.
  if (text.size() != 2 * digest.size()) return invalid;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const uint8_t hi = detail::hex_char_to_uint8(text[2 * i]);
    const uint8_t lo = detail::hex_char_to_uint8(text[2 * i + 1]);
    if (hi > 15 || lo > 15) return invalid;
    // For "a7", hi is 10 and lo is 7, giving 0xa0 | 0x07 = 0xa7.
    digest[i] = static_cast<unsigned char>((hi << 4) | lo);
  }
  return digest;
}

// The template body is visible only in this file, so each digest type that callers parse needs an
// instantiation here.
template ozn::result<Sha256Digest> DigestFromHexString<Sha256Digest>(const std::string&);
template ozn::result<Sha512Digest> DigestFromHexString<Sha512Digest>(const std::string&);

// FIPS mode means running on the FIPS provider with "fips=yes" as the
// default fetch property; both must be in place for it to count as on.
namespace {
std::mutex fips_mutex;
// Non-null only while this code holds a loaded FIPS provider that it must unload later. Guarded by
// fips_mutex.
OSSL_PROVIDER* fips_provider = nullptr;
}  // namespace

bool fips_mode() {
  std::lock_guard<std::mutex> guard(fips_mutex);
  return fips_provider != nullptr && EVP_default_properties_is_fips_enabled(nullptr) == 1;
}

boost::system::error_code try_set_fips_mode(bool enable) {
  std::lock_guard<std::mutex> guard(fips_mutex);
  // Repeats the test in fips_mode rather than calling it, since the mutex is already held and is
  // not recursive.
  const bool current =
      fips_provider != nullptr && EVP_default_properties_is_fips_enabled(nullptr) == 1;
  // Also keeps a second enable from loading the provider again and overwriting the stored pointer.
  if (current == enable) return boost::system::error_code();
  ERR_clear_error();
  bool ok = false;
  if (enable) {
    // Keeps the built-in fallback providers: a failed load must not leave the
    // process without any algorithms.
    OSSL_PROVIDER* provider = OSSL_PROVIDER_try_load(nullptr, "fips", 1);
    if (provider != nullptr) {
      // The provider is loaded before the property is set: with "fips=yes" and no such provider,
      // default fetches would find no algorithms.
      if (EVP_default_properties_enable_fips(nullptr, 1) == 1) {
        fips_provider = provider;
        ok = true;
      } else {
        // Undoes the load, so a failed enable leaves no extra provider behind.
        OSSL_PROVIDER_unload(provider);
      }
    }
  } else {
    // The reverse order of enabling: the property is dropped first, so new fetches do not demand a
    // provider that is being unloaded.
    ok = EVP_default_properties_enable_fips(nullptr, 0) == 1;
    if (ok && fips_provider != nullptr) {
      OSSL_PROVIDER_unload(fips_provider);
      fips_provider = nullptr;
    }
  }
  if (ok) {
    OZN_CRYPTO_LOG(ozn::OZN_INFO).put("FIPS: Successfully %s FIPS mode",
                                      enable ? "enabled" : "disabled");
    return boost::system::error_code();
  }
  const boost::system::error_code ec = last_openssl_error();
  OZN_CRYPTO_LOG(ozn::OZN_ERROR)
      .tag("errorCode:CRYPTO1")
      .put("FIPS: Failed to %s FIPS mode: x%x-%s", enable ? "enable" : "disable",
           static_cast<unsigned>(ec.value()), ec.message().c_str());
  return ec;
}

void set_fips_mode(bool enable, boost::system::error_code& ec) { ec = try_set_fips_mode(enable); }

void set_fips_mode(bool enable) { throw_error(try_set_fips_mode(enable)); }

boost::system::error_code fips_random_device::generate(unsigned char* buffer,
                                                       unsigned long count) {
  ERR_clear_error();
  // Compared with 1 because RAND_bytes may report failure as 0 or as -1.
  if (RAND_bytes(buffer, static_cast<int>(count)) == 1) return boost::system::error_code();
  const boost::system::error_code ec = last_openssl_error();
  OZN_CRYPTO_LOG(ozn::OZN_ERROR)
      .tag("errorCode:CRYPTO10")
      .put("fips_random_device: RAND_bytes failed while generating %zu bytes: x%x-%s",
           static_cast<size_t>(count), static_cast<unsigned>(ec.value()), ec.message().c_str());
  return ec;
}

unsigned int fips_random_device::operator()(boost::system::error_code& ec) {
  // A failed call can return this preset unchanged, so callers must check ec before using the
  // value.
  unsigned int value = 0xffffffffu;
  ec = generate(reinterpret_cast<unsigned char*>(&value), sizeof(value));
  return value;
}

unsigned int fips_random_device::operator()() {
  boost::system::error_code ec;
  const unsigned int value = (*this)(ec);
  throw_error(ec);
  return value;
}

namespace tls {

// The protocol flags leave TLS 1.2 as the only version. The rest turn off tickets, compression and
// resumption on renegotiation, ask for fresh ephemeral keys and let the server's cipher order win.
const long SAFE_TLSv1_2_OPTIONS =
    static_cast<long>(SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                      SSL_OP_NO_TLSv1_3 | SSL_OP_NO_TICKET |
                      SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                      SSL_OP_SINGLE_ECDH_USE | SSL_OP_SINGLE_DH_USE |
                      SSL_OP_CIPHER_SERVER_PREFERENCE);

namespace {
void log_setter_failure(const boost::system::error_code& ec, const std::string& what) {
  OZN_CRYPTO_LOG(ozn::OZN_ERROR)
      .tag("errorCode:CRYPTO20")
      .put("SSL_CTX: Failed to %s: x%x-%s", what.c_str(), static_cast<unsigned>(ec.value()),
           ec.message().c_str());
}
}  // namespace

void set_cipher_list(ssl_ctx_st* ctx, const char* list, boost::system::error_code& ec) {
  // Otherwise an error left by an earlier call on this thread could be reported as the cause here.
  ERR_clear_error();
  // Success does not write ec, so it should be clear on entry, as in the throwing overload. The
  // curve and mode setters behave alike. The list covers TLS 1.2 and below; TLS 1.3 suites have a
  // separate library call.
  if (SSL_CTX_set_cipher_list(ctx, list) == 1) return;
  ec = last_openssl_error();
  log_setter_failure(ec, ozn::string_format("set cipher list to '%s'", list));
}

void set_cipher_list(ssl_ctx_st* ctx, const char* list) {
  boost::system::error_code ec;
  set_cipher_list(ctx, list, ec);
  throw_error(ec);
}

void set_curves_list(ssl_ctx_st* ctx, const char* list, boost::system::error_code& ec) {
  ERR_clear_error();
  // Takes colon-separated names, such as "P-256:P-384", in order of preference.
  if (SSL_CTX_set1_groups_list(ctx, list) == 1) return;
  ec = last_openssl_error();
  log_setter_failure(ec, ozn::string_format("set curve list to '%s'", list));
}

void set_curve_list(ssl_ctx_st* ctx, const char* list) {
  boost::system::error_code ec;
  set_curves_list(ctx, list, ec);
  throw_error(ec);
}

// Does nothing, as the library chooses ECDH parameters by itself. ec stays untouched, so the
// overload below cannot throw.
void set_ecdh_auto(ssl_ctx_st*, bool, boost::system::error_code&) {}

void set_ecdh_auto(ssl_ctx_st* ctx, bool on) {
  boost::system::error_code ec;
  set_ecdh_auto(ctx, on, ec);
  throw_error(ec);
}

void set_mode(ssl_ctx_st* ctx, long mode, boost::system::error_code& ec) {
  ERR_clear_error();
  const long result = SSL_CTX_set_mode(ctx, mode);
  // The library adds the bits and returns the whole resulting mask, which may hold earlier ones:
  // asking for 0x5 and getting 0x7 is success. Bits are never cleared here.
  if ((result & mode) == mode) return;
  ec = last_openssl_error();
  log_setter_failure(ec, ozn::string_format("set mode to x%lx", mode));
}

void set_mode(ssl_ctx_st* ctx, long mode) {
  boost::system::error_code ec;
  set_mode(ctx, mode, ec);
  throw_error(ec);
}

}  // namespace tls

}  // namespace ozn::crypto
