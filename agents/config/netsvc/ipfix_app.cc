#include "agents/config/netsvc/ipfix_app.h"

#include "agents/config/runtime/logger.h"

namespace CfgAgent {

IpfixApp::IpfixApp(IConfigApp*, StateCacheConfigTable*, std::shared_ptr<ozn::upm::IUPMService> upm,
                   MarrowPropConvertor*)
    : upm_(std::move(upm)) {}

void IpfixApp::Start() { CFGAGENT_LOG(LEVEL_INFO, "IpfixApp start"); }
void IpfixApp::Stop() { CFGAGENT_LOG(LEVEL_INFO, "IpfixApp stop"); }
bool IpfixApp::GetPortIpfixConfigUpdate(const UuidMsg&, MarrowEntityUpdate&) { return false; }

void IpfixApp::GetEffectiveProfileByEntity(uint32_t entityType, const std::string& entityId,
                                           std::vector<ozn::upm::ProfileMsg>& out) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpfixApp: GetEffectiveProfileByEntity %1", SerializedUuidToString(entityId));
  if (!upm_) return;
  ozn::upm::ProfileMsg profile;
  if (upm_->QueryEffectiveProfile(static_cast<ozn::upm::EntityType>(entityType), entityId,
                                  ozn::upm::ProfileType::IPFIX_SWITCH, &profile)) {
    out.push_back(std::move(profile));
  }
}

void IpfixApp::GetIpfixEffectiveProfiles(std::vector<ozn::upm::ProfileUpdate>& out) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpfixApp: GetIpfixEffectiveProfiles");
  if (!upm_) return;
  std::vector<ozn::upm::ProfileUpdate> all;
  upm_->QueryEffectiveProfile(ozn::upm::ENTITY_LSP, ozn::upm::ProfileType::IPFIX_SWITCH, &all);
  out.insert(out.end(), all.begin(), all.end());
}

}  // namespace CfgAgent
