#include "agents/config/netsvc/ipfix_app.h"

#include "agents/config/runtime/logger.h"

namespace CfgAgent {

IpfixApp::IpfixApp(IConfigApp*, StateCacheConfigTable*, std::shared_ptr<ozn::upm::IUPMService>, MarrowPropConvertor*) {}

void IpfixApp::Start() { CFGAGENT_LOG(LEVEL_INFO, "IpfixApp start"); }
void IpfixApp::Stop() { CFGAGENT_LOG(LEVEL_INFO, "IpfixApp stop"); }
bool IpfixApp::GetPortIpfixConfigUpdate(const UuidMsg&, MarrowEntityUpdate&) { return false; }

}  // namespace CfgAgent
