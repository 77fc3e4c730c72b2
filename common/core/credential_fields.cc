/*
 * Answers whether a protobuf field is on a fixed list of credential fields, using one exact lookup
 * of its full name. The list is a constant set with no other state, so callers need no set-up.
 */
#include "common/core/credential_fields.h"

#include <unordered_set>

namespace ozn {

// The set is built on the first call, which C++ makes thread-safe, and its views point at string
// literals that live as long as the program. Matching is case-sensitive and knows no prefixes: a
// message that exists in two packages needs an entry for each, and a nested message is written
// with its outer one. False only means the name is not listed here.
bool IsUnmarkedCredential(std::string_view full_name) {
  static const std::unordered_set<std::string_view> kNames = {
      "talvor.ozn.monitoring.SnmpV2ReceiverConfigMsg.community",
      "talvor.ozn.velkdb.SnmpV2ReceiverConfigMsg.community",
      "talvor.ozn.velkdb.KelnopCollectorMsg.password",
      "talvor.ozn.velkdb.WebrootRegistrationMsg.regdata",
      "talvor.ozn.velkdb.WebrootClientInfoMsg.client_secret",
      "talvor.ozn.velkdb.WebrootAccessTokenMsg.access_token",
      "talvor.ozn.velkdb.UrlCategorizationConfigMsg.license",
      "talvor.ozn.velkdb.LbCertificateMsg.private_key",
      "talvor.ozn.velkdb.LbJwtSymmetricKeyConfigMsg.secret",
      "talvor.ozn.velkdb.LbCookiePersistenceProfileMsg.passphrase",
      "talvor.ozn.velkdb.LbAppRuleJwtAuthConfigMsg.jwt_token",
      "talvor.ozn.edge_services.LbCertificateMsg.private_key",
      "talvor.ozn.edge_services.LbJwtSymmetricKeyConfigMsg.secret",
      "talvor.ozn.edge_services.LbAppRuleJwtAuthConfigMsg.jwt_token",
      "talvor.ozn.edge_services.LbCookiePersistenceProfileMsg.passphrase",
      "talvor.ozn.edge_services.LogicalMdProxyServerMsg.secret",
      "talvor.ozn.vpn.ipsec.IpsecVpnServiceBindingMsg.ike_state_file_encryption_password",
      "talvor.ozn.vpn.ipsec.IpsecPeerEndpointMsg.psk",
      "talvor.ozn.vpn.ipsec.IpsecLocalEndpointMsg.certificate_private_key",
      "talvor.ozn.support_bundle.PasswordCredsMsg.password",
      "talvor.ozn.sfhc.CreateOrDeleteUser.password",
      // Header lines carry authorization and session cookies.
      "talvor.ozn.platform_management.CentralApiRequestMsg.header",
      "talvor.ozn.platform_management.CentralApiResponseMsg.header",
      "talvor.ozn.config.LogicalRouterMsg.LogicalRouterInfo.auth_token",
      "talvor.ozn.lcp.VmUpgradeMsg.token",
      // The message-bus header table of a host configuration: the managers'
      // authorization travels in it.
      "talvor.ozn.velkdb.AmqpHeaderMsg.headers",
  };
  return kNames.count(full_name) != 0;
}

}  // namespace ozn
