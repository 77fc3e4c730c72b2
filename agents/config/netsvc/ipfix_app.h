// The flow-export (IPFIX) application in its first form: started and
// stopped by the switch-property converter, it adds no port property yet; it
// shows the profile library's effective IPFIX switch profiles.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agents/config/kcp/kcp_msg_convertor.h"
#include "agents/config/statecache/config_table.h"
#include "common/core/ref_counted.h"
#include "upm/upm_service.h"

namespace CfgAgent {

class MarrowPropConvertor;

class IpfixApp : public ozn::RefCounted<IpfixApp, ozn::IRefCountable> {
 public:
  IpfixApp(IConfigApp* configApp, StateCacheConfigTable* configTable, std::shared_ptr<ozn::upm::IUPMService> upm,
           MarrowPropConvertor* converter);
  void Start();
  void Stop();
  bool GetPortIpfixConfigUpdate(const UuidMsg& portId, MarrowEntityUpdate& update);
  // Appends the entity's effective IPFIX switch profile, when it has one.
  void GetEffectiveProfileByEntity(uint32_t entityType, const std::string& entityId,
                                   std::vector<ozn::upm::ProfileMsg>& out);
  // Appends one record per logical port that has one.
  void GetIpfixEffectiveProfiles(std::vector<ozn::upm::ProfileUpdate>& out);

 private:
  std::shared_ptr<ozn::upm::IUPMService> upm_;
};

}  // namespace CfgAgent
