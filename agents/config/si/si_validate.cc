// Checks of the store messages an update brings; the first failing check
// logs its line and the message is refused.
#include "agents/config/si/si_main.h"
#include "agents/config/si/si_log.h"

namespace CfgAgent {

bool SIMain::validateSiRedirectionPolicy(const siv::SiRedirectionPolicyMsg& msg) const {
  if (!msg.has_id()) {
    SI_LOG(LEVEL_ERROR, "SIApp: bad SiRedirectionPolicy: no policy id").tag("errorCode:LCP01701");
    return false;
  }
  const std::string id = UuidMsgToString(msg.id());
  if (!msg.has_transport_type()) {
    SI_LOG(LEVEL_ERROR, "SIApp: bad SiRedirectionPolicy with uuid %1: no transport type", id)
        .tag("errorCode:LCP01702");
    return false;
  }
  if (!msg.has_failure_policy()) {
    SI_LOG(LEVEL_ERROR, "SIApp: bad SiRedirectionPolicy with uuid %1: no failure policy", id)
        .tag("errorCode:LCP01703");
    return false;
  }
  if (!msg.has_service_chain_uuid()) {
    SI_LOG(LEVEL_ERROR, "SIApp: bad SiRedirectionPolicy with uuid %1: no service_chain_id", id)
        .tag("errorCode:LCP01704");
    return false;
  }
  if (!msg.has_service_plane_id()) {
    SI_LOG(LEVEL_ERROR, "SIApp: bad SiRedirectionPolicy with uuid %1: no service_plane_id", id)
        .tag("errorCode:LCP01705");
    return false;
  }
  if (static_cast<uint32_t>(msg.transport_type()) != kSiTransportNsh) {
    SI_LOG(LEVEL_ERROR, "SIApp: bad SiRedirectionPolicy with uuid %1: SIApp: bad transport_type %2", id,
           static_cast<uint32_t>(msg.transport_type()))
        .tag("errorCode:LCP01709");
    return false;
  }
  return true;
}

bool SIMain::validateSiServiceChain(const siv::SiServiceChainMsg& msg) const {
  if (!msg.has_id()) {
    SI_LOG(LEVEL_ERROR, "SIApp: bad SiServiceChain: no chain uuid").tag("errorCode:LCP01706");
    return false;
  }
  const std::string id = UuidMsgToString(msg.id());
  if (!msg.has_service_chain_id()) {
    SI_LOG(LEVEL_ERROR, "SIApp: bad SiServiceChain with uuid %1: no service_chain_id", id).tag("errorCode:LCP01704");
    return false;
  }
  if (msg.service_chain_id() > kSiMaxServiceChainId) {
    SI_LOG(LEVEL_ERROR, "SIApp: SiServiceChain with bad service_chain_id (more than 10 bits): %1",
           msg.service_chain_id())
        .tag("errorCode:SIERR_BAD_SERVICE_CHAIN_ID");
    return false;
  }
  if (!msg.has_path_selection_policy()) {
    SI_LOG(LEVEL_ERROR, "SIApp: bad SiServiceChain with uuid %1: no path_selection_policy", id)
        .tag("errorCode:LCP01707");
    return false;
  }
  return true;
}

bool SIMain::validateSiServicePath(const siv::SiServicePathMsg& msg) const {
  if (!msg.has_id()) {
    SI_LOG(LEVEL_ERROR, "SIApp: bad SiServicePath: no uuid").tag("errorCode:LCP01708");
    return false;
  }
  if (!msg.has_service_path_id()) {
    SI_LOG(LEVEL_ERROR, "SIApp: bad SiServicePath: no service_path_id").tag("errorCode:LCP01708");
    return false;
  }
  if (msg.service_path_id() > kSiMaxServicePathId) {
    SI_LOG(LEVEL_ERROR, "SIApp: SiServicePath with bad service_path_id (more than 24 bits): %1",
           msg.service_path_id())
        .tag("errorCode:SIERR_BAD_SERVICE_PATH_ID");
    return false;
  }
  if (!msg.has_service_chain_id()) {
    SI_LOG(LEVEL_ERROR, "SIApp: bad SiServicePath with service_chain_id %1: no service_chain_id",
           msg.service_chain_id())
        .tag("errorCode:LCP01704");
    return false;
  }
  if (msg.service_chain_id() > kSiMaxServiceChainId) {
    SI_LOG(LEVEL_ERROR, "SIApp: SiServicePath with bad service_chain_id (more than 10 bits): %1",
           msg.service_chain_id())
        .tag("errorCode:SIERR_BAD_SERVICE_CHAIN_ID");
    return false;
  }
  // The hop array of a direction holds 16 hops.
  for (const auto* direction : {&msg.forward_path(), &msg.reverse_path()}) {
    if (direction->hop_size() > static_cast<int>(kSiMaxHops)) {
      SI_LOG(LEVEL_ERROR, "SIApp: bad SiServicePath with uuid %1: %2 hops in a direction, at most %3",
             UuidMsgToString(msg.id()), direction->hop_size(), kSiMaxHops)
          .tag("errorCode:LCP01708");
      return false;
    }
  }
  return true;
}

}  // namespace CfgAgent
