#include "agents/config/netsvc/cif_config.h"

#include "agents/config/runtime/logger.h"

namespace CfgAgent {

CIFConfig::CIFConfig(StateCache*, IConfigApp* configApp, ozn::IRefCountable* converter, ozn::Corvane::Service*)
    : converter_(converter), kcpConvertor_(configApp) {}

CIFConfig::~CIFConfig() = default;

void CIFConfig::Stop() {
  CFGAGENT_LOG(LEVEL_INFO, "CIFConfig Stop");
  converter_.reset();
}

void CIFConfig::UpdateConfig(const UpdateList&) {}
void CIFConfig::MarkOutOfSync(const std::string&) {}
void CIFConfig::DeleteCifPort(const std::string&, bool) {}
void CIFConfig::OnLspDetachment(const std::string&) {}
void CIFConfig::OnVifAttachment(const std::string&) {}
void CIFConfig::ResolveCifPort(const UuidMsg&, const talvor::ozn::velkdb::LogSwitchPortVifAttachmentMsg&,
                               const talvor::ozn::velkdb::LogSwitchPortAddressBindingMsg&) {}
bool CIFConfig::UpdateCifProperty(const std::string&, uint32_t, MarrowEntityUpdate&) { return false; }
void CIFConfig::OnHostVifUpdate(const VifPortRecord&) {}
void CIFConfig::SetCorvaneHxknic(const std::string&, const VifPortRecord&, const std::string&) {}
void CIFConfig::GetAttachedVif(std::list<std::string>&) const {}
void CIFConfig::GetCorvaneHxknicConfigs(std::list<CorvaneHxknicConfig>&) const {}
void CIFConfig::ResyncCifPort(bool) {}
bool CIFConfig::IsCifPortListed(const std::string&) const { return false; }
bool CIFConfig::HasCifPort(const std::string&) const { return false; }
bool CIFConfig::HasCifPortEntry(const std::string&) const { return false; }
void CIFConfig::ClearSyncFlags() {}
void CIFConfig::AddCifPort(const std::string&) {}
void CIFConfig::RemoveCifPortFromList(const std::string&) {}

void CIFConfig::SendCifPortConfig(const std::string&, const std::string& portId) {
  // No container interface is known: the port's container list is empty.
  std::list<std::string> none;
  kcpConvertor_.BuildCifListMsg(none, portId);
}

}  // namespace CfgAgent
