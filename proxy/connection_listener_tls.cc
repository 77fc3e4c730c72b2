/*
 * Keeps the set of certificate digests the listening endpoint admits and builds the TLS server
 * context from it. VOZInfoReload updates the known hubs and their digest counts, and
 * UpdateVurCertificatesCB reacts to controller changes; both then run BuildProxySslContext under
 * the mutex. The context is made anew from the full set each time, so a digest that was dropped is
 * absent from the next one.
 */
#include "proxy/config_manager.h"
#include "proxy/connection_listener.h"
#include "proxy/mpa/uuid_words.h"
#include "proxy/proxy_log.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/net/net_provider.h"

namespace ozn::OznProxy {

namespace {

std::optional<crypto::Sha256Digest> DigestOf(const mpa::VozInfo& hub) {
  if (!hub.certificate) return std::nullopt;
  return hub.certificate->SHA256Digest();
}

}  // namespace

void ConnectionListener::BuildProxySslContext() {
  try {
    // Pinned by digest; a peer certificate outside its validity still
    // passes, since clocks differ, but is logged at each connect.
    const net::CertificateValidationPolicy policy(net::CertificateValidationPolicy::ALLOW,
                                                  net::CertificateValidationPolicy::ALLOW);
    net::NetSecurityContext::Builder builder(boost::asio::ssl::context::tlsv12,
                                             crypto::tls::APPROVED_TLS_CIPHER_SUITES,
                                             crypto::tls::APPROVED_TLS_CURVES);
    // A missing or unreadable file throws here, before the provider is touched, so the server
    // context set earlier stays in use.
    builder.UseCertificate(net::X509Certificate::FromPemFile(config_->hostCertificateFile()))
        .UsePrivateKey(net::RSAPrivateKey::FromPemFile(config_->hostPrivateKeyFile()))
        .SetCertificateValidationPolicy(policy);
    const std::vector<VurConfig> entries = config_->VurConfigs();
    PRX_LOG(OZN_INFO).put("ConnectionListener: Adding %lu VUR certificates",
                          static_cast<unsigned long>(entries.size()));
    for (const VurConfig& entry : entries) {
      if (!entry.sslEnabled || !entry.certificate) continue;
      PRX_LOG(OZN_DEBUG).put("ConnectionListener: Adding VUR cert for %s", entry.UuidText().c_str());
      builder.LocalStore_AddSHA256Digest(entry.certificate->SHA256Digest());
    }
    PRX_LOG(OZN_INFO).put("ConnectionListener: Adding %lu VOZ certificates",
                          static_cast<unsigned long>(hub_digests_.size()));
    for (const auto& [digest, holders] : hub_digests_) builder.LocalStore_AddSHA256Digest(digest);
    provider_.net().security_manager().default_server_context(builder.release());
  } catch (const std::exception& e) {
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0001").put("Caught exception while building proxy SSL context: %s", e.what());
  }
}

void ConnectionListener::UpdateVurCertificatesCB() {
  Lock lock(mutex_);
  BuildProxySslContext();
}

// A new entry starts at zero and is raised to one. Two hubs sharing a certificate bring it to 2;
// removing one leaves 1 and the digest stays, removing the other reaches 0 and erases it. Hubs
// without a certificate are not counted.
void ConnectionListener::AddHubDigest(const mpa::VozInfo& hub) {
  if (auto digest = DigestOf(hub)) ++hub_digests_[*digest];
}

void ConnectionListener::RemoveHubDigest(const mpa::VozInfo& hub) {
  auto digest = DigestOf(hub);
  if (!digest) return;
  auto found = hub_digests_.find(*digest);
  if (found != hub_digests_.end() && --found->second == 0) hub_digests_.erase(found);
}

// Removals come first, so a hub in both lists has its connection closed and is then entered as
// new.
void ConnectionListener::VOZInfoReload(const std::vector<mpa::VozInfo>& added,
                                       const std::vector<mpa::VozInfo>& removed) {
  Lock lock(mutex_);
  for (const mpa::VozInfo& hub : removed) {
    auto known = hub_infos_.find(hub.uuid);
    if (known == hub_infos_.end()) continue;
    // The stored record is used, not the one passed in: its digest is the one that was counted,
    // and the passed one may carry another certificate. Erasing comes last because both calls read
    // the record.
    RemoveHubDigest(known->second);
    CloseVozConnection(known->second);
    hub_infos_.erase(known);
  }
  for (const mpa::VozInfo& hub : added) {
    auto known = hub_infos_.find(hub.uuid);
    if (known == hub_infos_.end()) {
      AddHubDigest(hub);
      hub_infos_.emplace(hub.uuid, hub);
    } else if (DigestOf(known->second) != DigestOf(hub)) {
      // A renewed certificate: the old one is no longer admitted.
      RemoveHubDigest(known->second);
      AddHubDigest(hub);
      known->second = hub;
    }
  }
  BuildProxySslContext();
}

}  // namespace ozn::OznProxy
