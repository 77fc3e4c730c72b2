// X.509 certificates and private keys read from PEM, with their digests and
// text forms, over owning handles of the library's objects.
#pragma once

#include <stdexcept>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/core/ref_counted.h"
#include "rpc/net/crypto.h"
#include "rpc/net/not_null.h"

// Gives the library's certificate, key and BIO objects a move-only owner, and builds
// reference-counted classes for certificates and private keys on it. The owner frees and compares
// its handle through the detail overloads picked by the handle's type, so the classes need no
// cleanup code of their own. The FromPem functions hand out intrusive_ptr objects to share, and
// get lends the raw handle for library calls. The library's types are only forward-declared, since
// nothing here needs more than pointers to them.
struct bio_st;
struct x509_st;
struct evp_pkey_st;

namespace ozn::net {

// Adds no state. It is a type of its own so that callers can catch it apart from other runtime
// errors, while a handler for std::runtime_error still receives it.
class exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ozn::net::exception ("%s: %i-%s") unless `ec` is clear.
void throw_error(const boost::system::error_code& ec);

namespace detail {
// Overloads tie each handle type to its release call. They must stand above openssl_ptr, because
// its qualified calls find only what is declared before the template. A further handle type needs
// its own openssl_free here, and an openssl_equal if its handles are compared.
void openssl_free(bio_st* p);
void openssl_free(x509_st* p);
void openssl_free(evp_pkey_st* p);
bool openssl_equal(x509_st* a, x509_st* b);
bool openssl_equal(evp_pkey_st* a, evp_pkey_st* b);
inline bool openssl_equal(bio_st* a, bio_st* b) { return a == b; }
}  // namespace detail

// Sole owner of one library reference, or of nothing when null.
template <typename T>
class openssl_ptr {
 public:
  openssl_ptr() = default;
  // Takes over the caller's reference without adding one, so the caller must not free p
  // afterwards.
  explicit openssl_ptr(T* p) : p_(p) {}
  openssl_ptr(const openssl_ptr&) = delete;
  openssl_ptr& operator=(const openssl_ptr&) = delete;
  openssl_ptr(openssl_ptr&& other) noexcept : p_(other.release()) {}
  openssl_ptr& operator=(openssl_ptr&& other) noexcept {
    // Without this test a self-move would free the handle and be left holding null.
    if (this != &other) {
      free();
      p_ = other.release();
    }
    return *this;
  }
  ~openssl_ptr() { free(); }

  T* get() const { return p_; }
  // Gives up ownership without freeing; whoever takes the result has to free it.
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void free() {
    if (p_ != nullptr) detail::openssl_free(p_);
    // Resetting to null makes a repeated call, or the destructor after it, do nothing.
    p_ = nullptr;
  }
  T* operator->() const { return p_; }
  bool operator!() const { return p_ == nullptr; }
  bool operator==(const openssl_ptr& other) const {
    // Two nulls are equal by this line and a single null is unequal by the next, so openssl_equal
    // is only handed two distinct non-null handles.
    if (this == &other || p_ == other.p_) return true;
    if (p_ == nullptr || other.p_ == nullptr) return false;
    return detail::openssl_equal(p_, other.p_);
  }
  bool operator!=(const openssl_ptr& other) const { return !(*this == other); }

 private:
  T* p_ = nullptr;
};

class X509Certificate : public ozn::RefCounted<X509Certificate, ozn::IRefCountable> {
 public:
  explicit X509Certificate(ozn::not_null<x509_st*> cert);

  static boost::intrusive_ptr<X509Certificate> FromPemFile(const std::string& path,
                                                           boost::system::error_code& ec);
  static boost::intrusive_ptr<X509Certificate> FromPemFile(const std::string& path);
  static boost::intrusive_ptr<X509Certificate> FromPemData(const std::string& pem,
                                                           boost::system::error_code& ec);
  static boost::intrusive_ptr<X509Certificate> FromPemData(const std::string& pem);

  static ozn::crypto::Sha256Digest SHA256Digest(ozn::not_null<x509_st*> cert,
                                                boost::system::error_code& ec);
  static ozn::crypto::Sha256Digest SHA256Digest(ozn::not_null<x509_st*> cert);
  ozn::crypto::Sha256Digest SHA256Digest(boost::system::error_code& ec) const;
  ozn::crypto::Sha256Digest SHA256Digest() const;

  static std::string to_string(ozn::not_null<x509_st*> cert, boost::system::error_code& ec);
  static std::string to_string(ozn::not_null<x509_st*> cert);
  std::string to_string(boost::system::error_code& ec) const;
  std::string to_string() const;

  static std::string ToPemData(ozn::not_null<x509_st*> cert, boost::system::error_code& ec);
  static std::string ToPemData(ozn::not_null<x509_st*> cert);
  std::string ToPemData(boost::system::error_code& ec) const;
  std::string ToPemData() const;

  // Lent, not given: the handle belongs to this object, so callers must not free it and must keep
  // the object alive while using it.
  x509_st* get() const { return cert_.get(); }

  bool operator==(const X509Certificate& other) const {
    return this == &other || cert_ == other.cert_;
  }
  bool operator!=(const X509Certificate& other) const { return !(*this == other); }

 private:
  // Being move-only, this member also rules out copying a certificate; sharing goes through
  // intrusive_ptr.
  openssl_ptr<x509_st> cert_;
};

// For two certificate pointers these non-template overloads are preferred to Boost's own template
// comparison, which looks at addresses only.
bool operator==(const boost::intrusive_ptr<X509Certificate>& a,
                const boost::intrusive_ptr<X509Certificate>& b);
bool operator!=(const boost::intrusive_ptr<X509Certificate>& a,
                const boost::intrusive_ptr<X509Certificate>& b);
bool operator==(const boost::intrusive_ptr<const X509Certificate>& a,
                const boost::intrusive_ptr<const X509Certificate>& b);
bool operator!=(const boost::intrusive_ptr<const X509Certificate>& a,
                const boost::intrusive_ptr<const X509Certificate>& b);

// Any private key a PEM source holds, whatever its algorithm.
class RSAPrivateKey : public ozn::RefCounted<RSAPrivateKey, ozn::IRefCountable> {
 public:
  explicit RSAPrivateKey(evp_pkey_st* key);

  static boost::intrusive_ptr<RSAPrivateKey> FromPemFile(const std::string& path,
                                                         boost::system::error_code& ec);
  static boost::intrusive_ptr<RSAPrivateKey> FromPemFile(const std::string& path);
  static boost::intrusive_ptr<RSAPrivateKey> FromPemData(const std::string& pem,
                                                         boost::system::error_code& ec);
  static boost::intrusive_ptr<RSAPrivateKey> FromPemData(const std::string& pem);

  evp_pkey_st* get() const { return key_.get(); }

  bool operator==(const RSAPrivateKey& other) const {
    // Distinct objects are compared through their handles, so the evp_pkey_st overload of
    // openssl_equal decides when the addresses differ.
    return this == &other || key_ == other.key_;
  }
  bool operator!=(const RSAPrivateKey& other) const { return !(*this == other); }

 private:
  openssl_ptr<evp_pkey_st> key_;
};

bool operator==(const boost::intrusive_ptr<RSAPrivateKey>& a,
                const boost::intrusive_ptr<RSAPrivateKey>& b);
bool operator!=(const boost::intrusive_ptr<RSAPrivateKey>& a,
                const boost::intrusive_ptr<RSAPrivateKey>& b);

}  // namespace ozn::net
