// The container-interface configuration in its first form: the switching
// applications call it at its places, and it knows no container interface
// yet (the corvane channel and the container feed come with it), so every
// query answers "not a container port" and every list is empty. What it
// sends on its own (a VIF port's container list) is already the real
// message.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <list>
#include <string>

#include "agents/config/kcp/kcp_msg_convertor.h"
#include "agents/config/netsvc/netsvc_types.h"
#include "agents/config/statecache/state_cache.h"
#include "common/core/ref_counted.h"

namespace ozn::Corvane {
class Service;
}
namespace talvor::ozn::velkdb {
class LogSwitchPortVifAttachmentMsg;
class LogSwitchPortAddressBindingMsg;
}  // namespace talvor::ozn::velkdb

namespace CfgAgent {

struct VifPortRecord;

class CIFConfig : public ozn::RefCounted<CIFConfig, ozn::IRefCountable> {
 public:
  // `converter`: the switch-property converter.
  CIFConfig(StateCache* stateCache, IConfigApp* configApp, ozn::IRefCountable* converter,
            ozn::Corvane::Service* containerChannel);
  ~CIFConfig() override;

  // Releases the converter (a reference held since construction).
  void Stop();
  void UpdateConfig(const UpdateList& rows);
  void MarkOutOfSync(const std::string& portId);
  void DeleteCifPort(const std::string& portId, bool listed);
  void OnLspDetachment(const std::string& vifId);
  void OnVifAttachment(const std::string& vifId);
  void ResolveCifPort(const UuidMsg& portId, const talvor::ozn::velkdb::LogSwitchPortVifAttachmentMsg& attachment,
                      const talvor::ozn::velkdb::LogSwitchPortAddressBindingMsg& binding);
  bool UpdateCifProperty(const std::string& portId, uint32_t operation, MarrowEntityUpdate& update);
  void OnHostVifUpdate(const VifPortRecord& record);
  void SetCorvaneHxknic(const std::string& portId, const VifPortRecord& record, const std::string& hostSwitchId);
  void GetAttachedVif(std::list<std::string>& out) const;
  // Appends one record per corvane hxknic; no lock of its own.
  void GetCorvaneHxknicConfigs(std::list<CorvaneHxknicConfig>& out) const;
  void ResyncCifPort(bool full);
  bool IsCifPortListed(const std::string& portId) const;
  bool HasCifPort(const std::string& portId) const;
  bool HasCifPortEntry(const std::string& portId) const;
  void ClearSyncFlags();
  void SendCifPortConfig(const std::string& vifId, const std::string& portId);
  void AddCifPort(const std::string& vifId);
  void RemoveCifPortFromList(const std::string& vifId);

 private:
  boost::intrusive_ptr<ozn::IRefCountable> converter_;
  KCPMsgConvertor kcpConvertor_;
};

}  // namespace CfgAgent
