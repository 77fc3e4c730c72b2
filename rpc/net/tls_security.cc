/*
 * Builds TLS 1.2 contexts, judges peer certificates during handshakes and stores contexts for
 * lookup. A Builder configures a library context step by step, and release() moves it with the
 * pinned digests into a NetSecurityContext, which installs its own verify callback. During a
 * handshake that callback can overrule the library in two cases: a validity date the policy
 * tolerates, and a self-signed certificate whose digest is pinned. NetSecurityManager keeps
 * default and named contexts for clients and servers behind one mutex. PeerAuthentication records
 * the certificate a peer presented along with its digest.
 */
#include "rpc/net/tls_security.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "common/core/strings.h"
#include "rpc/net/library_log_level.h"

namespace ozn::net {

const char* CertificateValidationPolicyToCStr(CertificateValidationPolicy::Policy policy) {
  switch (policy) {
    case CertificateValidationPolicy::REJECT:
      return "reject";
    case CertificateValidationPolicy::ALLOW:
      return "allow";
    case CertificateValidationPolicy::ALLOW_WITHOUT_WARNING:
      return "allow (w/o warning)";
  }
  // Reached for a number cast to the enum that matches none of its values, so callers get
  // printable text and not null.
  return "<CertificateValidationPolicy::Policy::INVALID>";
}

std::string CertificateValidationPolicy::to_string() const {
  // A default policy prints as "CertificateValidationPolicy{Cert_NotYetValid: reject,
  // Cert_HasExpired: reject}".
  return ozn::string_format("CertificateValidationPolicy{Cert_NotYetValid: %s, Cert_HasExpired: %s}",
                            CertificateValidationPolicyToCStr(Cert_NotYetValid),
                            CertificateValidationPolicyToCStr(Cert_HasExpired));
}

// ---------------------------------------------------------------------------

NetSecurityContext::NetSecurityContext(boost::scoped_ptr<boost::asio::ssl::context>& context,
                                       Sha256DigestSet& digests,
                                       const CertificateValidationPolicy& policy)
    : policy_(policy) {
  // The members start out empty, so the swaps leave the caller's holders empty too. That empty
  // context is what live() later recognises as a released builder.
  context_.swap(context);
  local_trust_store_.swap(digests);
  // The lambda holds a plain `this`, so this object has to outlive the handshakes that use its
  // context.
  context_->set_verify_callback(
      [this](bool preverified, boost::asio::ssl::verify_context& ctx) {
        return VerifyCallback(preverified, ctx);
      });
}

NetSecurityContext::~NetSecurityContext() = default;

namespace {

// The certificate's text serves only the log lines; never let a failure
// of it reach the TLS library.
std::string cert_text(X509* cert) {
  if (cert == nullptr) return std::string();
  boost::system::error_code ec;
  try {
    return X509Certificate::to_string(cert, ec);
  } catch (...) {
    return std::string();
  }
}

void log_failed(int error, X509* cert) {
  if (cert != nullptr) {
    OZN_NET_LOG(ozn::OZN_ERROR)
        .tag("errorCode:NET1111")
        .put("Certificate validation failed: %i-%s\n%s", error,
             X509_verify_cert_error_string(error), cert_text(cert).c_str());
  } else {
    OZN_NET_LOG(ozn::OZN_ERROR)
        .tag("errorCode:NET1111")
        .put("Certificate validation failed: %i-%s", error, X509_verify_cert_error_string(error));
  }
}

}  // namespace

// The library calls this during chain verification, possibly several times per chain. True lets
// verification go on, false ends it as failed. The decision rests on the error stored in the
// context, and `preverified` is passed through where no rule here applies.
bool NetSecurityContext::VerifyCallback(bool preverified,
                                        boost::asio::ssl::verify_context& ctx) const {
  try {
    X509_STORE_CTX* store = ctx.native_handle();
    const int error = X509_STORE_CTX_get_error(store);
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (error == X509_V_OK) {
      OZN_NET_LOG(ozn::OZN_TRACE).put("Certificate validation passed: %s",
                                      preverified ? "yes" : "no");
      return preverified;
    }
    // Each date error has its own setting. With Cert_HasExpired at ALLOW and Cert_NotYetValid at
    // REJECT, a certificate that ended yesterday passes with a warning, while one that starts
    // tomorrow is refused.
    if (error == X509_V_ERR_CERT_NOT_YET_VALID || error == X509_V_ERR_CERT_HAS_EXPIRED) {
      const CertificateValidationPolicy::Policy policy =
          error == X509_V_ERR_CERT_NOT_YET_VALID ? policy_.Cert_NotYetValid
                                                 : policy_.Cert_HasExpired;
      if (policy == CertificateValidationPolicy::ALLOW ||
          policy == CertificateValidationPolicy::ALLOW_WITHOUT_WARNING) {
        // Both ALLOW values accept the certificate; they differ in the log level alone.
        const ozn::LibraryLogLevel level = policy == CertificateValidationPolicy::ALLOW
                                               ? ozn::OZN_WARNING
                                               : ozn::OZN_DEBUG;
        if (cert != nullptr) {
          OZN_NET_LOG(level).put("Certificate validation failed, overriding with policy '%s': %i-%s\n%s",
                                 CertificateValidationPolicyToCStr(policy), error,
                                 X509_verify_cert_error_string(error), cert_text(cert).c_str());
        } else {
          OZN_NET_LOG(level).put("Certificate validation failed, overriding with policy '%s': %i-%s",
                                 CertificateValidationPolicyToCStr(policy), error,
                                 X509_verify_cert_error_string(error));
        }
        // This waives the date error and nothing else: another fault in the same chain is reported
        // with its own error code and judged separately.
        return true;
      }
      // A policy value outside the enum changes nothing and leaves the library's verdict as it
      // was.
      if (policy != CertificateValidationPolicy::REJECT) return preverified;
      log_failed(error, cert);
      return false;
    }
    // This error means the peer sent a lone self-signed certificate that is not among the trust
    // anchors. Pinned digests are consulted here and nowhere else, so pinning a certificate issued
    // by an unknown CA does not get it accepted.
    if (error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT && cert != nullptr) {
      boost::system::error_code ec;
      const ozn::crypto::Sha256Digest digest = X509Certificate::SHA256Digest(cert, ec);
      if (ec) {
        OZN_NET_LOG(ozn::OZN_ERROR)
            .tag("errorCode:NET1111")
            .put("Certificate validation: couldn't calculate SHA256 digest: %i-%s\n%s", ec.value(),
                 ec.message().c_str(), cert_text(cert).c_str());
        // Without a digest there is nothing to compare with the pins, so the certificate is
        // refused.
        return false;
      }
      const std::string hex = ozn::crypto::DigestToHexString(digest);
      if (local_trust_store_.count(digest) != 0) {
        OZN_NET_LOG(ozn::OZN_DEBUG)
            .put("Certificate validation: found SHA256 digest '%s' in local trust store",
                 hex.c_str());
        OZN_NET_LOG(ozn::OZN_TRACE).put("Certificate validation passed local check");
        // The pin settles the missing trust anchor, not the dates: if the pinned certificate has
        // also expired, that arrives as a separate error and follows the policy.
        return true;
      }
      OZN_NET_LOG(ozn::OZN_WARNING)
          .put("Certificate validation: couldn't find SHA256 digest '%s' in local trust store",
               hex.c_str());
    }
    // Reached by the errors not handled above, and by a self-signed certificate that is not
    // pinned.
    log_failed(error, cert);
    return false;
  } catch (...) {
    // An exception must not unwind through the C library that made the call, so a failure while
    // checking counts as a refusal.
    return false;
  }
}

// ---------------------------------------------------------------------------

NetSecurityContext::Builder::Builder(boost::asio::ssl::context_base::method method,
                                     const char* cipher_list, const char* curve_list)
    : context_(new boost::asio::ssl::context(method)) {
  // The store belongs to the SSL context and is borrowed, not referenced. Certificates added
  // through it become trust anchors of the context being built.
  trust_store_.emplace(*this, SSL_CTX_get_cert_store(context_->native_handle()));
  SSL_CTX* ctx = context_->native_handle();
  ozn::crypto::tls::set_cipher_list(ctx, cipher_list);
  ozn::crypto::tls::set_curve_list(ctx, curve_list);
  SSL_CTX_set_options(ctx, static_cast<uint64_t>(ozn::crypto::tls::SAFE_TLSv1_2_OPTIONS));
  // The options alone no longer keep newer protocols out.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
    ozn::crypto::throw_error(ozn::crypto::last_openssl_error());
  }
  // Lets idle connections give back their read and write buffers, which saves memory when many are
  // open.
  ozn::crypto::tls::set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  ozn::crypto::tls::set_ecdh_auto(ctx, true);
  // Both sides ask for a certificate. The second flag matters on a server, where a client that
  // presents none is turned away.
  context_->set_verify_mode(boost::asio::ssl::verify_peer |
                            boost::asio::ssl::verify_fail_if_no_peer_cert);
}

NetSecurityContext::Builder::~Builder() = default;

namespace {
// `format` must take an unsigned for %x and then a string for %s. The error is fetched before
// logging, so it is the one left by the call that just failed.
void builder_failure(const char* tag, const char* format) {
  const boost::system::error_code ec = ozn::crypto::last_openssl_error();
  OZN_NET_LOG(ozn::OZN_ERROR).tag(tag).put(format, static_cast<unsigned>(ec.value()),
                                           ec.message().c_str());
  throw_error(ec);
}

// Guards the builder's steps against use after release(), when context_ is empty.
SSL_CTX* live(const boost::scoped_ptr<boost::asio::ssl::context>& context) {
  if (!context) throw exception("NetSecurityContext::Builder: already released");
  return context->native_handle();
}

X509* cert_of(const boost::intrusive_ptr<X509Certificate>& cert) {
  return cert ? cert->get() : nullptr;
}
}  // namespace

NetSecurityContext::Builder& NetSecurityContext::Builder::UseCertificate(
    const boost::intrusive_ptr<X509Certificate>& cert) {
  OZN_NET_LOG(ozn::OZN_DEBUG).put("NetSecurityContext::Builder: adding certificate");
  SSL_CTX* ctx = live(context_);
  // Drops errors left on this thread by earlier calls, so that builder_failure reports the one
  // raised here. The other setters do the same.
  ERR_clear_error();
  if (SSL_CTX_use_certificate(ctx, cert_of(cert)) != 1) {
    builder_failure("errorCode:NET1120",
                    "NetSecurityContext::Builder: SSL - failed to use certificate: x%x-%s");
  }
  return *this;
}

NetSecurityContext::Builder& NetSecurityContext::Builder::UsePrivateKey(
    const boost::intrusive_ptr<RSAPrivateKey>& key) {
  OZN_NET_LOG(ozn::OZN_DEBUG).put("NetSecurityContext::Builder: adding private key");
  SSL_CTX* ctx = live(context_);
  ERR_clear_error();
  // If a certificate is already set, the library refuses a key that does not match it. Call
  // UseCertificate first so that a mismatch shows up here.
  if (SSL_CTX_use_PrivateKey(ctx, key ? key->get() : nullptr) != 1) {
    builder_failure("errorCode:NET1120",
                    "NetSecurityContext::Builder: SSL - failed to use private key: x%x-%s");
  }
  return *this;
}

NetSecurityContext::Builder& NetSecurityContext::Builder::X509TrustStore::AddCertificate(
    const boost::intrusive_ptr<X509Certificate>& cert) {
  OZN_NET_LOG(ozn::OZN_DEBUG).put("NetSecurityContext::Builder::X509TrustStore: adding certificate");
  // Called for its throw; the result is not needed. After release() store_ would still point into
  // the context now owned by the NetSecurityContext, and this check keeps the builder from
  // changing it.
  live(builder_.context_);
  ERR_clear_error();
  if (X509_STORE_add_cert(store_, cert_of(cert)) != 1) {
    builder_failure(
        "errorCode:NET1111",
        "NetSecurityContext::Builder::X509TrustStore: X509 - failed to add certificate: x%x-%s");
  }
  return builder_;
}

NetSecurityContext::Builder& NetSecurityContext::Builder::TrustStore_AddCertificate(
    const boost::intrusive_ptr<X509Certificate>& cert) {
  return trust_store_->AddCertificate(cert);
}

NetSecurityContext::Builder& NetSecurityContext::Builder::LocalStore_AddSHA256Digest(
    const ozn::crypto::Sha256Digest& digest) {
  // Held in the builder until release() hands it over. Adding the same digest twice has no further
  // effect.
  local_trust_store_.insert(digest);
  return *this;
}

NetSecurityContext::Builder& NetSecurityContext::Builder::SetCertificateValidationPolicy(
    const CertificateValidationPolicy& policy) {
  policy_ = policy;
  return *this;
}

boost::intrusive_ptr<SecurityContext> NetSecurityContext::Builder::release() {
  // A second call throws here, before the constructor could dereference an empty context.
  live(context_);
  return boost::intrusive_ptr<SecurityContext>(
      new NetSecurityContext(context_, local_trust_store_, policy_));
}

// ---------------------------------------------------------------------------

class NetSecurityManager::impl : public boost::enable_shared_from_this<NetSecurityManager::impl> {
 public:
  typedef boost::intrusive_ptr<SecurityContext> Ptr;

  explicit impl(unsigned int id) : tag(ozn::string_format("NetSecurityManager[%u]", id)) {
    default_client = NewDefault();
    default_server = NewDefault();
    OZN_NET_LOG(ozn::OZN_TRACE).put("%s is being created", tag.c_str());
    OZN_NET_LOG(ozn::OZN_TRACE).put("%s is created", tag.c_str());
  }
  ~impl() {
    OZN_NET_LOG(ozn::OZN_TRACE).put("%s is being destroyed", tag.c_str());
    OZN_NET_LOG(ozn::OZN_TRACE).put("%s is destroyed", tag.c_str());
  }

  // A context with no certificate, key, trust anchor or pinned digest, and with both date rules at
  // REJECT.
  static Ptr NewDefault() {
    return NetSecurityContext::Builder(boost::asio::ssl::context::tlsv12,
                                       ozn::crypto::tls::APPROVED_TLS_CIPHER_SUITES,
                                       ozn::crypto::tls::APPROVED_TLS_CURVES)
        .release();
  }

  // `field` is a reference to a member, so it is read under the lock and not while the arguments
  // are passed. The returned pointer holds its own reference and stays usable if the manager swaps
  // the context later.
  Ptr get(const Ptr& field) {
    boost::lock_guard<boost::mutex> guard(mutex);
    return field;
  }
  Ptr lookup(std::unordered_map<std::string, Ptr>& table, const std::string& name) {
    boost::lock_guard<boost::mutex> guard(mutex);
    auto it = table.find(name);
    // An unknown name gives an empty pointer; there is no fallback to the default context.
    return it == table.end() ? Ptr() : it->second;
  }
  void set(Ptr& field, const Ptr& value) {
    boost::lock_guard<boost::mutex> guard(mutex);
    // Dropping the previous context may destroy it here, with the mutex held.
    field = value;
  }
  void reset(std::unordered_map<std::string, Ptr>& table, const std::string& name,
             const Ptr& value) {
    boost::lock_guard<boost::mutex> guard(mutex);
    // Inserts or overwrites. Storing an empty pointer keeps the entry, but lookup then answers
    // just as for an unknown name.
    table[name] = value;
  }

  const std::string tag;
  // Guards the two defaults and the two tables. The methods above lock it once each and do not
  // call one another, as it is not recursive.
  boost::mutex mutex;
  Ptr default_client;
  std::unordered_map<std::string, Ptr> clients;
  Ptr default_server;
  std::unordered_map<std::string, Ptr> servers;
};

NetSecurityManager::NetSecurityManager(unsigned int id) : impl_(boost::make_shared<impl>(id)) {}

NetSecurityManager::~NetSecurityManager() = default;

boost::intrusive_ptr<SecurityContext> NetSecurityManager::default_client_context() {
  return impl_->get(impl_->default_client);
}
boost::intrusive_ptr<SecurityContext> NetSecurityManager::get_client_context(
    const std::string& name) {
  return impl_->lookup(impl_->clients, name);
}
boost::intrusive_ptr<SecurityContext> NetSecurityManager::default_server_context() {
  return impl_->get(impl_->default_server);
}
boost::intrusive_ptr<SecurityContext> NetSecurityManager::get_server_context(
    const std::string& name) {
  return impl_->lookup(impl_->servers, name);
}
void NetSecurityManager::default_client_context(
    const ozn::not_null<boost::intrusive_ptr<SecurityContext>>& context) {
  impl_->set(impl_->default_client, context.get());
}
void NetSecurityManager::default_server_context(
    const ozn::not_null<boost::intrusive_ptr<SecurityContext>>& context) {
  impl_->set(impl_->default_server, context.get());
}
void NetSecurityManager::reset_client_context(const std::string& name,
                                              const boost::intrusive_ptr<SecurityContext>& context) {
  impl_->reset(impl_->clients, name, context);
}
void NetSecurityManager::reset_server_context(const std::string& name,
                                              const boost::intrusive_ptr<SecurityContext>& context) {
  impl_->reset(impl_->servers, name, context);
}

// ---------------------------------------------------------------------------

PeerAuthentication::PeerAuthentication(
    const boost::intrusive_ptr<const X509Certificate>& certificate)
    : certificate_(certificate) {
  // Hashed once here, so later comparisons and log lines reuse the result. With no certificate the
  // digest stays unset.
  if (certificate_) digest_ = certificate_->SHA256Digest();
}

bool PeerAuthentication::operator==(const PeerAuthentication& other) const {
  // The certificate pointers are compared by address, so two separately parsed copies of one
  // certificate are unequal even though their digests match. Two default-constructed values are
  // equal.
  return certificate_ == other.certificate_ && digest_ == other.digest_;
}

std::string PeerAuthentication::to_string() const {
  if (!digest_) return "{certificate: none}";
  return ozn::string_format("{certificate sha256 '%s'}",
                            ozn::crypto::DigestToHexString(*digest_).c_str());
}

}  // namespace ozn::net
