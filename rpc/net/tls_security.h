// TLS security contexts (protocol, ciphers, own certificate and key, trust
// anchors, pinned digests, validity policy), the per-process manager that
// names them, and what a peer proved in its handshake.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/array.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/functional/hash.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/optional.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/ref_counted.h"
#include "rpc/net/certificate.h"
#include "rpc/net/not_null.h"

namespace ozn::net {

// Declares how TLS settings are built, looked up and used by connections. Code that opens
// connections can depend on the two abstract classes, SecurityContext for one set of settings and
// SecurityManager for finding it by role and name. NetSecurityContext implements the first and is
// created through its Builder, whose setters are chained and end in release(). NetSecurityManager
// implements the second and adds setters for replacing contexts. Contexts are reference counted,
// so a connection can go on using one that the manager has since replaced.
class SecurityContext : public ozn::IRefCountable {
 public:
  ~SecurityContext() override = default;
  virtual boost::asio::ssl::context& ssl_context() = 0;
  virtual const boost::asio::ssl::context& ssl_context() const = 0;
};

// Says what to do with a peer certificate whose dates do not cover the present. Both cases are
// refused unless set otherwise.
struct CertificateValidationPolicy {
  enum Policy : int { REJECT = 0, ALLOW = 1, ALLOW_WITHOUT_WARNING = 2 };

  CertificateValidationPolicy() = default;
  // Both arguments have the same type, so a swapped order compiles: not-yet-valid comes first,
  // expired second.
  CertificateValidationPolicy(Policy not_yet_valid, Policy has_expired)
      : Cert_NotYetValid(not_yet_valid), Cert_HasExpired(has_expired) {}

  std::string to_string() const;

  Policy Cert_NotYetValid = REJECT;
  Policy Cert_HasExpired = REJECT;
};

const char* CertificateValidationPolicyToCStr(CertificateValidationPolicy::Policy policy);

// Hashes the digest's bytes so that it can key an unordered set; the standard library has no hash
// for this type.
struct Sha256DigestHash {
  std::size_t operator()(const ozn::crypto::Sha256Digest& d) const {
    return boost::hash_range(d.begin(), d.end());
  }
};
typedef std::unordered_set<ozn::crypto::Sha256Digest, Sha256DigestHash> Sha256DigestSet;

class NetSecurityContext : public ozn::RefCounted<NetSecurityContext, SecurityContext> {
 public:
  class Builder;

  // Takes the context and the digests out of their holders.
  NetSecurityContext(boost::scoped_ptr<boost::asio::ssl::context>& context,
                     Sha256DigestSet& digests, const CertificateValidationPolicy& policy);
  ~NetSecurityContext() override;

  boost::asio::ssl::context& ssl_context() override { return *context_; }
  const boost::asio::ssl::context& ssl_context() const override { return *context_; }

  // The library's verdict on one certificate of the peer's chain, amended
  // by the pinned digests and the validity policy.
  bool VerifyCallback(bool preverified, boost::asio::ssl::verify_context& ctx) const;

  const CertificateValidationPolicy& policy() const { return policy_; }

 private:
  boost::scoped_ptr<boost::asio::ssl::context> context_;
  // Neither this set nor the policy changes after construction, so VerifyCallback reads them
  // without a lock, even with handshakes on several threads.
  Sha256DigestSet local_trust_store_;
  CertificateValidationPolicy policy_;
};

class NetSecurityContext::Builder {
 public:
  // A view of the context's certificate store that returns the builder, so that calls can be
  // chained. It owns neither and must not outlive them.
  class X509TrustStore {
   public:
    X509TrustStore(Builder& builder, X509_STORE* store) : builder_(builder), store_(store) {}
    Builder& AddCertificate(const boost::intrusive_ptr<X509Certificate>& cert);

   private:
    Builder& builder_;
    X509_STORE* store_;
  };

  Builder(boost::asio::ssl::context_base::method method, const char* cipher_list,
          const char* curve_list);
  // trust_store_ refers back to its own builder, so a copied builder would hold a view of the
  // original.
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder();

  Builder& UseCertificate(const boost::intrusive_ptr<X509Certificate>& cert);
  Builder& UsePrivateKey(const boost::intrusive_ptr<RSAPrivateKey>& key);
  Builder& TrustStore_AddCertificate(const boost::intrusive_ptr<X509Certificate>& cert);
  Builder& LocalStore_AddSHA256Digest(const ozn::crypto::Sha256Digest& digest);
  Builder& SetCertificateValidationPolicy(const CertificateValidationPolicy& policy);

  // Valid once; afterwards the builder holds nothing.
  boost::intrusive_ptr<SecurityContext> release();

 private:
  boost::scoped_ptr<boost::asio::ssl::context> context_;
  CertificateValidationPolicy policy_;
  // Optional because it needs the store of a context that must be created first; the constructor
  // body fills it in.
  boost::optional<X509TrustStore> trust_store_;
  Sha256DigestSet local_trust_store_;
};

class SecurityManager {
 public:
  virtual boost::intrusive_ptr<SecurityContext> default_client_context() = 0;
  // The named getters may return an empty pointer, so callers must check before use.
  virtual boost::intrusive_ptr<SecurityContext> get_client_context(const std::string& name) = 0;
  virtual boost::intrusive_ptr<SecurityContext> default_server_context() = 0;
  virtual boost::intrusive_ptr<SecurityContext> get_server_context(const std::string& name) = 0;
  virtual ~SecurityManager() = default;
};

class NetSecurityManager : public SecurityManager {
 public:
  explicit NetSecurityManager(unsigned int id);
  ~NetSecurityManager() override;

  boost::intrusive_ptr<SecurityContext> default_client_context() override;
  boost::intrusive_ptr<SecurityContext> get_client_context(const std::string& name) override;
  boost::intrusive_ptr<SecurityContext> default_server_context() override;
  boost::intrusive_ptr<SecurityContext> get_server_context(const std::string& name) override;

  // An overload of the getter with the same name: with an argument it replaces the default.
  // Connections that already hold the old context keep it.
  void default_client_context(
      const ozn::not_null<boost::intrusive_ptr<SecurityContext>>& context);
  void default_server_context(
      const ozn::not_null<boost::intrusive_ptr<SecurityContext>>& context);
  // Adds or replaces the context under this name. The client and server tables are separate, so
  // one name can stand for a different context in each.
  void reset_client_context(const std::string& name,
                            const boost::intrusive_ptr<SecurityContext>& context);
  void reset_server_context(const std::string& name,
                            const boost::intrusive_ptr<SecurityContext>& context);

  class impl;

 private:
  // impl is incomplete here. That is enough for shared_ptr, which records how to destroy the
  // object when it is created in the .cc file.
  boost::shared_ptr<impl> impl_;
};

// A default-constructed value stands for a peer without a certificate.
class PeerAuthentication {
 public:
  PeerAuthentication() = default;
  explicit PeerAuthentication(const boost::intrusive_ptr<const X509Certificate>& certificate);

  const boost::intrusive_ptr<const X509Certificate>& certificate() const { return certificate_; }
  // Unset exactly when there is no certificate, so test it before dereferencing.
  const boost::optional<ozn::crypto::Sha256Digest>& certificate_sha256_digest() const {
    return digest_;
  }

  bool operator==(const PeerAuthentication& other) const;
  bool operator!=(const PeerAuthentication& other) const { return !(*this == other); }
  std::string to_string() const;

 private:
  boost::intrusive_ptr<const X509Certificate> certificate_;
  boost::optional<ozn::crypto::Sha256Digest> digest_;
};

}  // namespace ozn::net
