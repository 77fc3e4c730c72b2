/*
 * Builds TLS client contexts for the connections to the controllers, one for each configured entry
 * with TLS enabled. BuildClientSecurityContexts walks the entries under the mutex, has
 * BuildSslContext make a context around the entry's certificate and the host's own key pair, and
 * hands it to the provider's security manager under the entry's uuid text. RandomBelow stands
 * apart and shares no state with them.
 */
#include <openssl/rand.h>

#include "proxy/config_manager.h"
#include "proxy/proxy_log.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/net/net_provider.h"

namespace ozn::OznProxy {

// `n` must not be zero, since it divides the drawn value. Results run from 0 to n - 1: with n =
// 10, a draw of 4294967295 gives 5.
uint32_t RandomBelow(uint32_t n) {
  uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0003").put("Random generator failed");
  }
  return value % n;
}

// Reading the PEM files or building the context may throw; the caller sees that as null.
boost::intrusive_ptr<net::SecurityContext> ConfigManager::BuildSslContext(
    const boost::intrusive_ptr<net::X509Certificate>& controllerCertificate) {
  try {
    // Pinned to the one certificate; one outside its validity still passes,
    // since a controller's clock may run ahead of the host's, but is
    // logged at each connect.
    const net::CertificateValidationPolicy policy(net::CertificateValidationPolicy::ALLOW,
                                                  net::CertificateValidationPolicy::ALLOW);
    auto hostCertificate = net::X509Certificate::FromPemFile(hostCertificateFile_);
    auto hostKey = net::RSAPrivateKey::FromPemFile(hostPrivateKeyFile_);
    return net::NetSecurityContext::Builder(boost::asio::ssl::context::tlsv12,
                                            crypto::tls::APPROVED_TLS_CIPHER_SUITES,
                                            crypto::tls::APPROVED_TLS_CURVES)
        .UsePrivateKey(hostKey)
        .UseCertificate(hostCertificate)
        .TrustStore_AddCertificate(controllerCertificate)
        .SetCertificateValidationPolicy(policy)
        .release();
  } catch (const std::exception& e) {
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0001").put("Caught exception in building proxy SSL context: %s", e.what());
    return nullptr;
  }
}

// Listening mode needs no client contexts and counts as success. The first context that can't be
// built ends the walk with false, while those installed for earlier entries stay in place.
bool ConfigManager::BuildClientSecurityContexts() {
  Lock lock(mutex_);
  if (listeningMode_) return true;
  for (const VurConfig& entry : vurConfigs_) {
    if (!entry.sslEnabled || provider_ == nullptr) continue;
    auto context = BuildSslContext(entry.certificate);
    if (!context) return false;
    provider_->net().security_manager().reset_client_context(entry.UuidText(), context);
  }
  return true;
}

}  // namespace ozn::OznProxy
