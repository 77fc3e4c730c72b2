// The flow-export (IPFIX) application: follows the IPFIX switch profiles of
// logical switch ports through the profile library and turns each change
// into the ports' property 121; its observer follows the host-wide
// configuration, the collector profiles and the firewall ruleset. Created,
// started and stopped by the switch-property converter, which also asks it
// for a port's property when it re-sends the port.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agents/config/kcp/kcp_msg_convertor.h"
#include "agents/config/netsvc/ipfix_config_observer.h"
#include "agents/config/statecache/config_table.h"
#include "common/core/ref_counted.h"
#include "upm/upm_service.h"

namespace CfgAgent {

class IpfixApp : public ozn::RefCounted<IpfixApp, ozn::IRefCountable> {
 public:
  IpfixApp(IConfigApp* link, StateCacheConfigTable* configTable, std::shared_ptr<ozn::upm::IUPMService> profiles,
           IpfixPortSource* ports);
  ~IpfixApp() override;

  // Before the profile library starts: it takes monitors only until then.
  void Start(const std::string& rulesetFile = IpfixConfigObserver::DEFAULT_RULESET_FILE);
  // Later profile notifications are ignored, and the queries answer nothing.
  void Stop();
  void UpmMonitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync);
  bool GetPortIpfixConfigUpdate(const UuidMsg& portId, MarrowEntityUpdate& update);
  // Appends the entity's effective IPFIX switch profile, when it has one.
  void GetEffectiveProfileByEntity(uint32_t entityType, const std::string& entityId,
                                   std::vector<ozn::upm::ProfileMsg>& out);
  // Appends one record per logical port that has one.
  void GetIpfixEffectiveProfiles(std::vector<ozn::upm::ProfileUpdate>& out);

 private:
  boost::intrusive_ptr<IpfixConfigObserver> observer_;
  std::shared_ptr<ozn::upm::IUPMService> upm_;
};

}  // namespace CfgAgent
