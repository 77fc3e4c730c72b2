// One port's IPFIX settings: from the current switch profile, or from the
// host-wide configuration.
#include "agents/config/netsvc/ipfix_config_observer.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;

std::optional<v::IpfixSwitchGlobalConfigMsg> IpfixConfigObserver::GlobalConfig() const {
  UuidMsg id;
  std::string value;
  if (!configTable_ || !id.ParseFromString(globalId_) ||
      !configTable_->QueryDesiredProperty(id, IPFIX_SWITCH_GLOBAL_CONFIG, value)) {
    return std::nullopt;
  }
  v::IpfixConfigurationMsg msg;
  msg.ParsePartialFromString(value);
  return msg.ipfix_switch_global_config();
}

bool IpfixConfigObserver::GetGlobalCollectors(IpfixCollectors& out) const {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpfixConfigObserver: GetGlobalCollectors");
  if (globalId_.empty()) {
    CFGAGENT_LOG(LEVEL_INFO, "GetGlobalCollectors: Ipfix global config does not exist");
    return false;
  }
  const auto global = GlobalConfig();
  if (!global) return false;
  out.insert(out.end(), global->collector().begin(), global->collector().end());
  return true;
}

bool IpfixConfigObserver::GetGlobalDomainID(uint32_t& out) const {
  if (globalId_.empty()) {
    CFGAGENT_LOG(LEVEL_WARN, "GetGlobalDomainID: Ipfix global config does not exist");
    return false;
  }
  const auto global = GlobalConfig();
  if (!global) return false;
  out = global->observation_domain_id();
  return true;
}

bool IpfixConfigObserver::CollectorProfile(const UuidMsg& id, IpfixCollectors& out) const {
  std::string value;
  if (!configTable_ || !configTable_->QueryDesiredProperty(id, IPFIX_COLLECTOR_PROFILE, value)) return false;
  ozn::upm::ProfileMsg profile;
  profile.ParsePartialFromString(value);
  const auto& collectors = profile.ipfix_collector_profile().collector();
  out.insert(out.end(), collectors.begin(), collectors.end());
  return true;
}

bool IpfixConfigObserver::GeneratePortIpfixConfig(const std::string& portId, const std::string& profileId,
                                                  MarrowEntityUpdate& update) {
  IpfixPortSettings s;
  if (profileId.empty() || !currentProfile_) {
    CFGAGENT_LOG(LEVEL_INFO, "GeneratePortIpfixConfig: use global for port %1", portId);
    if (globalId_.empty()) {
      CFGAGENT_LOG(LEVEL_WARN, "GeneratePortIpfixConfig: Ipfix global config does not exist");
      return false;
    }
    const auto global = GlobalConfig();
    if (!global) {
      CFGAGENT_LOG(LEVEL_WARN, "GeneratePortIpfixConfig: Cannot query ipfix global config from cache");
      return false;
    }
    if (!global->enabled()) {
      AddIpfixPortProperty(update, portId, std::string());
      return true;
    }
    s.domain = global->observation_domain_id();
    s.collectors.assign(global->collector().begin(), global->collector().end());
    s.activeTimeout = global->active_flow_timeout();
    s.samplingRate = IpfixSamplingRate(*global);
    s.idleTimeout = global->idle_timeout();
    s.maxFlows = global->max_flows();
    AddIpfixPortProperty(update, portId, BuildIpfixPortRecord(portId, s));
    return true;
  }

  const v::IpfixSwitchProfileMsg& p = *currentProfile_;
  CFGAGENT_LOG(LEVEL_DEBUG, "GeneratePortIpfixConfig: use config %1 for port %2", profileId, portId);
  s.activeTimeout = p.active_flow_timeout();
  s.samplingRate = IpfixSamplingRate(p);
  s.flags = IpfixSampleFlags(p);
  s.idleTimeout = p.idle_timeout();
  s.maxFlows = static_cast<uint32_t>(p.max_flows());
  if (p.has_collector_profile()) {
    const std::string collectorText = UuidMsgToString(p.collector_profile());
    CFGAGENT_LOG(LEVEL_DEBUG, "GeneratePortIpfixConfig use collector profile %1 for port %2", collectorText, portId);
    if (!CollectorProfile(p.collector_profile(), s.collectors)) {
      CFGAGENT_LOG(LEVEL_WARN, "GeneratePortIpfixConfig: Cannot query collector msg %1 from cache", collectorText);
      return false;
    }
  } else if (!GetGlobalCollectors(s.collectors)) {
    CFGAGENT_LOG(LEVEL_WARN, "GeneratePortIpfixConfig: Cannot get global ipfix collectors");
    return false;
  }
  if (p.has_observation_domain_id()) {
    s.domain = static_cast<uint32_t>(p.observation_domain_id());
  } else if (!GetGlobalDomainID(s.domain)) {
    CFGAGENT_LOG(LEVEL_WARN, "GeneratePortIpfixConfig: Cannot get global domain ID");
    return false;
  }
  AddIpfixPortProperty(update, portId, BuildIpfixPortRecord(portId, s));
  return true;
}

}  // namespace CfgAgent
