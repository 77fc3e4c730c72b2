/*
 * Loads certificates and private keys from PEM, in a file or in memory, and turns certificates
 * into readable text, PEM or a SHA-256 digest, all through OpenSSL. Loading takes two steps: one
 * helper opens a BIO, and read_cert or read_key parses it, passing over a null BIO so that the
 * first error stays in ec. Operations come in two forms, one reporting through an error_code and
 * one that throws, the second built on the first by throwing(). OpenSSL's error queue is cleared
 * before the work starts, so that an error read afterwards stems from the current call.
 */
#include "rpc/net/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/core/strings.h"
#include "rpc/net/library_log_level.h"

namespace ozn::net {

// Does nothing when ec holds no error, so it can be called after every operation. The text is
// category, number and message, such as "system: 2-No such file or directory".
void throw_error(const boost::system::error_code& ec) {
  if (!ec) return;
  throw exception(ozn::string_format("%s: %i-%s", ec.category().name(), ec.value(),
                                     ec.message().c_str()));
}

namespace detail {
// Overloaded on the OpenSSL struct so that generic code can release any of the three through one
// name. The OpenSSL functions behind them accept null.
void openssl_free(bio_st* p) { BIO_free(p); }
void openssl_free(x509_st* p) { X509_free(p); }
void openssl_free(evp_pkey_st* p) { EVP_PKEY_free(p); }
// X509_cmp works like strcmp, so zero means equal.
bool openssl_equal(x509_st* a, x509_st* b) { return X509_cmp(a, b) == 0; }
// EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and negative values when the types
// differ or cannot be compared. Testing for exactly 1 makes those negative cases unequal too.
bool openssl_equal(evp_pkey_st* a, evp_pkey_st* b) { return EVP_PKEY_eq(a, b) == 1; }
}  // namespace detail

namespace {

// The format must take an unsigned number and then a string, in that order, as in x%x-%s.
void log_failure(const char* tag, const char* format, const boost::system::error_code& ec) {
  OZN_NET_LOG(ozn::OZN_ERROR).tag(tag).put(format, static_cast<unsigned>(ec.value()),
                                           ec.message().c_str());
}

// A daemon has no terminal to ask for a pass phrase: encrypted keys fail to
// load instead of blocking on a prompt.
int no_passphrase(char*, int, int, void*) { return 0; }

// Returns an open BIO, or null with ec set and the failure already logged. On success ec is left
// untouched.
openssl_ptr<bio_st> open_file(const char* who, const std::string& path,
                              boost::system::error_code& ec) {
  ERR_clear_error();
  openssl_ptr<bio_st> bio(BIO_new(BIO_s_file()));
  if (!bio) {
    ec = crypto::last_openssl_error();
    // The message is formatted twice. string_format fills in `who` and reduces x%%x-%%s to x%x-%s,
    // which log_failure then fills with the error's number and text.
    log_failure("errorCode:NET1132",
                ozn::string_format("%s: BIO - failed to create new file object: x%%x-%%s", who)
                    .c_str(),
                ec);
    return openssl_ptr<bio_st>();
  }
  if (BIO_read_filename(bio.get(), path.c_str()) <= 0) {
    ec = crypto::last_openssl_error();
    log_failure("errorCode:NET1132",
                ozn::string_format("%s: BIO - failed to read from file: x%%x-%%s", who).c_str(),
                ec);
    return openssl_ptr<bio_st>();
  }
  return bio;
}

openssl_ptr<bio_st> open_memory(const char* who, const std::string& pem,
                                boost::system::error_code& ec) {
  ERR_clear_error();
  // The BIO reads the bytes of `pem` in place and keeps no copy, so the string must outlive it.
  // The FromPemData functions ensure this by parsing before they return.
  openssl_ptr<bio_st> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    ec = crypto::last_openssl_error();
    log_failure(
        "errorCode:NET1132",
        ozn::string_format("%s: BIO - failed to create new memory object: x%%x-%%s", who).c_str(),
        ec);
  }
  return bio;
}

boost::intrusive_ptr<X509Certificate> read_cert(openssl_ptr<bio_st> bio,
                                                boost::system::error_code& ec) {
  // A null BIO means that opening failed and was logged with ec set; returning here keeps that
  // error and avoids a second log entry.
  if (!bio) return nullptr;
  // Takes the first certificate block in the input; any further ones, as in a chain file, are not
  // read.
  x509_st* cert = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr);
  if (cert == nullptr) {
    ec = crypto::last_openssl_error();
    log_failure("errorCode:NET1109", "X509Certificate: PEM - failed to read X509: x%x-%s", ec);
    return nullptr;
  }
  return boost::intrusive_ptr<X509Certificate>(new X509Certificate(cert));
}

boost::intrusive_ptr<RSAPrivateKey> read_key(openssl_ptr<bio_st> bio,
                                             boost::system::error_code& ec) {
  if (!bio) return nullptr;
  // Accepts whatever private key type OpenSSL can parse from PEM. Nothing here checks that the key
  // is RSA, whatever the class name suggests.
  evp_pkey_st* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr);
  if (key == nullptr) {
    ec = crypto::last_openssl_error();
    log_failure("errorCode:NET1109", "RSAPrivateKey: PEM - failed to read private key: x%x-%s",
                ec);
    return nullptr;
  }
  return boost::intrusive_ptr<RSAPrivateKey>(new RSAPrivateKey(key));
}

// Turns an error_code function into a throwing one: f reports into a local ec, and the result is
// returned only if ec stayed clear. R cannot be deduced, so callers name it.
template <typename R, typename F>
R throwing(F f) {
  boost::system::error_code ec;
  R r = f(ec);
  throw_error(ec);
  return r;
}

// Reads a memory BIO into at most 16383 characters.
std::string drain(bio_st* bio, boost::system::error_code& ec) {
  std::string out(16384, '\0');
  std::size_t used = 0;
  // BIO_gets needs room for at least one character and its terminating NUL, hence the test for
  // more than 1. Each call overwrites the previous NUL: after a 65-character line, used is 65 and
  // the next line starts there. Longer output is cut off at the limit without an error.
  while (out.size() - used > 1) {
    const int n = BIO_gets(bio, &out[used], static_cast<int>(out.size() - used));
    if (n == 0) break;
    if (n < 0) {
      // A negative result counts as the normal end if the BIO is empty, and as a failure
      // otherwise.
      if (BIO_eof(bio)) break;
      ec = crypto::last_openssl_error();
      log_failure("errorCode:NET1132", "X509Certificate: BIO - failed to gets: x%x-%s", ec);
      return std::string();
    }
    used += static_cast<std::size_t>(n);
  }
  // Cuts off the unused zero bytes, including the last NUL from BIO_gets.
  out.resize(used);
  return out;
}

// Writes the certificate into a memory BIO, as PEM or as readable text depending on `pem`, and
// copies it out with drain(), whose length limit therefore applies to both forms. Failures give an
// empty string with ec set.
std::string render(x509_st* cert, bool pem, boost::system::error_code& ec) {
  ERR_clear_error();
  openssl_ptr<bio_st> bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    ec = crypto::last_openssl_error();
    log_failure("errorCode:NET1132",
                "X509Certificate: BIO - failed to create new memory object: x%x-%s", ec);
    return std::string();
  }
  if (pem) {
    if (PEM_write_bio_X509(bio.get(), cert) != 1) {
      ec = crypto::last_openssl_error();
      log_failure("errorCode:NET1111", "X509Certificate: X509 - failed to write in PEM form: x%x-%s",
                  ec);
      return std::string();
    }
  } else if (X509_print_ex(bio.get(), cert, XN_FLAG_SEP_SPLUS_SPC, X509_FLAG_COMPAT) != 1) {
    ec = crypto::last_openssl_error();
    log_failure("errorCode:NET1111", "X509Certificate: X509 - failed to print: x%x-%s", ec);
    return std::string();
  }
  return drain(bio.get(), ec);
}

}  // namespace

X509Certificate::X509Certificate(ozn::not_null<x509_st*> cert) : cert_(cert.get()) {}

boost::intrusive_ptr<X509Certificate> X509Certificate::FromPemFile(
    const std::string& path, boost::system::error_code& ec) {
  return read_cert(open_file("X509Certificate", path, ec), ec);
}

boost::intrusive_ptr<X509Certificate> X509Certificate::FromPemFile(const std::string& path) {
  return throwing<boost::intrusive_ptr<X509Certificate>>(
      [&](boost::system::error_code& ec) { return FromPemFile(path, ec); });
}

boost::intrusive_ptr<X509Certificate> X509Certificate::FromPemData(
    const std::string& pem, boost::system::error_code& ec) {
  return read_cert(open_memory("X509Certificate", pem, ec), ec);
}

boost::intrusive_ptr<X509Certificate> X509Certificate::FromPemData(const std::string& pem) {
  return throwing<boost::intrusive_ptr<X509Certificate>>(
      [&](boost::system::error_code& ec) { return FromPemData(pem, ec); });
}

// Hashes the certificate's DER encoding. The length check guards against a result that does not
// fill the array exactly. A digest is returned even on failure, so callers of this form must look
// at ec before using it.
ozn::crypto::Sha256Digest X509Certificate::SHA256Digest(ozn::not_null<x509_st*> cert,
                                                        boost::system::error_code& ec) {
  ozn::crypto::Sha256Digest digest{};
  unsigned int length = 0;
  ERR_clear_error();
  if (X509_digest(cert.get(), EVP_sha256(), digest.data(), &length) != 1 ||
      length != digest.size()) {
    ec = crypto::last_openssl_error();
    log_failure("errorCode:NET1111", "X509Certificate: Failed to calculate SHA256 digest: x%x-%s",
                ec);
  }
  return digest;
}

ozn::crypto::Sha256Digest X509Certificate::SHA256Digest(ozn::not_null<x509_st*> cert) {
  return throwing<ozn::crypto::Sha256Digest>(
      [&](boost::system::error_code& ec) { return SHA256Digest(cert, ec); });
}

// The members pass their own certificate to the static forms, which only borrow the pointer and
// can thus also serve a certificate that no X509Certificate holds.
ozn::crypto::Sha256Digest X509Certificate::SHA256Digest(boost::system::error_code& ec) const {
  return SHA256Digest(cert_.get(), ec);
}

ozn::crypto::Sha256Digest X509Certificate::SHA256Digest() const {
  return SHA256Digest(cert_.get());
}

std::string X509Certificate::to_string(ozn::not_null<x509_st*> cert,
                                       boost::system::error_code& ec) {
  return render(cert.get(), false, ec);
}

std::string X509Certificate::to_string(ozn::not_null<x509_st*> cert) {
  return throwing<std::string>([&](boost::system::error_code& ec) { return to_string(cert, ec); });
}

std::string X509Certificate::to_string(boost::system::error_code& ec) const {
  return to_string(cert_.get(), ec);
}

std::string X509Certificate::to_string() const { return to_string(cert_.get()); }

std::string X509Certificate::ToPemData(ozn::not_null<x509_st*> cert,
                                       boost::system::error_code& ec) {
  return render(cert.get(), true, ec);
}

std::string X509Certificate::ToPemData(ozn::not_null<x509_st*> cert) {
  return throwing<std::string>([&](boost::system::error_code& ec) { return ToPemData(cert, ec); });
}

std::string X509Certificate::ToPemData(boost::system::error_code& ec) const {
  return ToPemData(cert_.get(), ec);
}

std::string X509Certificate::ToPemData() const { return ToPemData(cert_.get()); }

namespace {
// Two nulls are equal, a null and an object are not, and two objects are compared by content. The
// addresses are compared through get() because a == b would pick the operators below, which call
// this function again without end.
template <typename P>
bool same(const P& a, const P& b) {
  if (a.get() == b.get()) return true;
  if (!a || !b) return false;
  return *a == *b;
}
}  // namespace

// As non-templates these overloads win over Boost's own intrusive_ptr comparison, so == asks
// whether two certificates are equal and not whether they are the same object.
bool operator==(const boost::intrusive_ptr<X509Certificate>& a,
                const boost::intrusive_ptr<X509Certificate>& b) {
  return same(a, b);
}
bool operator!=(const boost::intrusive_ptr<X509Certificate>& a,
                const boost::intrusive_ptr<X509Certificate>& b) {
  return !same(a, b);
}
// Pointers to const need their own pair: they do not convert to the non-const form, and Boost's
// template would compare addresses instead.
bool operator==(const boost::intrusive_ptr<const X509Certificate>& a,
                const boost::intrusive_ptr<const X509Certificate>& b) {
  return same(a, b);
}
bool operator!=(const boost::intrusive_ptr<const X509Certificate>& a,
                const boost::intrusive_ptr<const X509Certificate>& b) {
  return !same(a, b);
}

RSAPrivateKey::RSAPrivateKey(evp_pkey_st* key) : key_(key) {}

boost::intrusive_ptr<RSAPrivateKey> RSAPrivateKey::FromPemFile(const std::string& path,
                                                               boost::system::error_code& ec) {
  return read_key(open_file("RSAPrivateKey", path, ec), ec);
}

boost::intrusive_ptr<RSAPrivateKey> RSAPrivateKey::FromPemFile(const std::string& path) {
  return throwing<boost::intrusive_ptr<RSAPrivateKey>>(
      [&](boost::system::error_code& ec) { return FromPemFile(path, ec); });
}

boost::intrusive_ptr<RSAPrivateKey> RSAPrivateKey::FromPemData(const std::string& pem,
                                                               boost::system::error_code& ec) {
  return read_key(open_memory("RSAPrivateKey", pem, ec), ec);
}

boost::intrusive_ptr<RSAPrivateKey> RSAPrivateKey::FromPemData(const std::string& pem) {
  return throwing<boost::intrusive_ptr<RSAPrivateKey>>(
      [&](boost::system::error_code& ec) { return FromPemData(pem, ec); });
}

// Keys follow the same rules through same(), so code that needs object identity has to compare
// get() results.
bool operator==(const boost::intrusive_ptr<RSAPrivateKey>& a,
                const boost::intrusive_ptr<RSAPrivateKey>& b) {
  return same(a, b);
}
bool operator!=(const boost::intrusive_ptr<RSAPrivateKey>& a,
                const boost::intrusive_ptr<RSAPrivateKey>& b) {
  return !same(a, b);
}

}  // namespace ozn::net
