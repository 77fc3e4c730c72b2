// The container-interface configuration: the container interfaces (CIFs)
// behind host VMs' vNICs, each a logical switch port whose CHILD attachment
// names its own VIF, the host VM's VIF and the VLAN that carries it there.
// It tells the port-control module which container sits behind which VM
// port (container records), which CIF ports are gone and which filters each
// carries (property 21); it keeps the corvane channel's ports (corvane
// hxknics and corvane VIFs, cif_corvane_ports.cc) and feeds the corvane
// service's container configuration cache (cif_config_feed.cc).
//
// Owned by the switch-property converter. No lock of its own: every entry
// point runs under the process-wide mutex (the converter, the state-cache
// tables and the command socket hold it when they call in); the corvane
// cache's lock is only ever taken after it.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "agents/config/corvane/cif_config_update.h"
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
class LogSwitchPortAttachmentMsg;
class LogSwitchPortConfigMsg;
class ConfigSpanMsg;
}  // namespace talvor::ozn::velkdb

namespace CfgAgent {

// What the configuration asks of the switch-property converter's port table.
class CifPortHost {
 public:
  // The host switch of a connected port (logical port id text).
  virtual bool GetPortHostSwitch(const std::string& portId, std::string& hostSwitchId) const = 0;
  // The host switch of the first connected port of the VIF; unchanged when none.
  virtual bool GetVifHostSwitch(const std::string& vifId, std::string& hostSwitchId) const = 0;
  // Every property of the port into `update` (a CIF port's come back
  // through UpdateCifProperty).
  virtual bool ResyncPortProperty(const std::string& portId, uint8_t mode, uint32_t operation,
                                  MarrowEntityUpdate& update) = 0;
  virtual ~CifPortHost() = default;
};

// The operations the corvane ports use of the configuration.
class ICIFConfig {
 public:
  virtual void AddVifUpdate(const std::string& vifId, const CorvaneVifInfo& vif, uint32_t update,
                            CifConfigUpdateList& list) = 0;
  virtual bool SendCifProperty(const std::string& portId, uint32_t operation) = 0;
  virtual bool SendCifUpdate(const std::string& portId, const std::string& vmPortId) = 0;
  virtual bool SendPortDeletion(const std::string& portId) = 0;
  virtual ~ICIFConfig() = default;
};

struct CifPortInfo {
  std::string cifVifId;
  std::string hostVifId;
  uint16_t vlan = 0;
  uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
  uint8_t outOfSync = 0;
};

struct CorvaneHxknic {
  std::string portId;
  std::string nicName;
  std::string hostSwitchId;
  uint32_t ip = 0;  // host byte order
  uint32_t mask = 0;
};

struct CorvaneVif {
  std::string vifId;
  std::string portId;  // "cv-" + the logical switch port id
  uint32_t lip = 0;    // host byte order; 0: none yet
};

class CIFConfig : public ozn::RefCounted<CIFConfig, ozn::IRefCountable>,
                  public SCConfigTableObserver,
                  public SCL3TableObserver,
                  public ICIFConfig {
 public:
  // The largest VLAN a CIF may use; 4095 is reserved and 4096 is not a VLAN.
  static constexpr uint32_t MAX_CIF_VLAN = 4094;
  // What the container record's 48-byte id fields hold with their NUL.
  static constexpr size_t MAX_CIF_ID = 47;
  static constexpr const char* CORVANE_PORT_PREFIX = "cv-";
  static constexpr const char* CORVANE_HXKNIC_PREFIX = "corvaneHxknic";
  static constexpr const char* DFW_FILTER = "1:talvor-sfw:failClosed";
  static constexpr const char* SI_FILTER = "12:talvor-si:failOpen";
  static constexpr const char* PARENT_VIF_KEY = "com.talvor.port.extraConfig.parentVif.corvane";

  // Port properties.
  static constexpr uint16_t PROP_VNI = 1;
  static constexpr uint16_t PROP_FILTERS = 21;
  static constexpr uint16_t PROP_SHAPING = 62;
  static constexpr uint16_t PROP_BLOCKED = 101;
  static constexpr uint16_t PROP_VLAN = 102;
  static constexpr uint16_t PROP_CHANNEL_ADDRESSES = 161;
  static constexpr uint16_t PROP_CHANNEL_BLOCK = 201;
  static constexpr size_t CHANNEL_BLOCK_LENGTH = 2616;
  static constexpr uint16_t HXKNIC_PORT_VLAN = 4093;
  static constexpr uint16_t VM_PORT_VLAN = 4094;
  static constexpr uint64_t BYTES_PER_RATE_UNIT = 125000;

  // `converter` is held counted until Stop; `ports` is the same object.
  CIFConfig(StateCache* stateCache, IConfigApp* configApp, ozn::IRefCountable* converter, CifPortHost* ports,
            ozn::Corvane::Service* corvane);
  ~CIFConfig() override;

  void Stop();

  // ---- from the converter ----
  // Transport-node (5) and config-span (32) rows of one store batch.
  void UpdateConfig(const UpdateList& rows);
  bool ResolveCifPort(const UuidMsg& portId, const talvor::ozn::velkdb::LogSwitchPortVifAttachmentMsg& attachment,
                      const talvor::ozn::velkdb::LogSwitchPortAddressBindingMsg& binding);
  // `listed`: the converter knew the port.
  void DeleteCifPort(const std::string& portId, bool listed);
  // A switch port's VIF disconnected.
  void OnHostVifDisconnect(const std::string& vifId);
  void SendCifPortConfig(const std::string& hostVifId, const std::string& vmPortId);
  bool UpdateCifProperty(const std::string& portId, uint32_t operation, MarrowEntityUpdate& update);
  bool ResyncCifPort(bool all);
  void MarkOutOfSync(const std::string& portId);
  void ClearSyncFlags();
  bool IsCifPortListed(const std::string& portId) const { return cifPortList_.count(portId) != 0; }
  // In the CIF port list or a corvane VIF's port.
  bool HasCifPort(const std::string& portId) const;
  // A corvane hxknic's port or in the CIF port list.
  bool HasCifPortEntry(const std::string& portId) const;
  // The CIF ports whose host VIF is attached to a logical switch port.
  void GetAttachedCifPorts(std::list<std::string>& out) const;

  // ---- corvane channel ports ----
  void SetCorvaneHxknic(const std::string& portId, const std::string& nicName, const std::string& hostSwitchId);
  void RemoveCorvaneHxknic(const std::string& nicName);
  void OnHostVifUpdate(const std::string& vifId, const std::string& portId);
  bool OnVifAttachment(const std::string& vifId);
  bool OnLspDetachment(const std::string& vifId);
  void CorvaneChannelVifCallback(const std::string& vifId, uint32_t lip, bool add);
  bool IsCorvaneHxknicPort(const std::string& portId) const;
  bool IsCorvanePort(const std::string& portId) const;
  bool GetCorvaneVifLip(const std::string& portId, uint32_t& lip) const;
  void BuildCorvanePortProperties(const std::string& portId, uint32_t operation,
                                  std::list<PortPropertyValue>& out) const;
  void SendCorvanePortsProperties();
  void GetCorvaneHxknicConfigs(std::list<CorvaneHxknicConfig>& out) const;

  // ---- the feed of the corvane cache ----
  void ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool fullSync) override;
  void ProcessConfigRuntimeStateUpdate(const UpdateList& rows, bool fullSync) override;
  void OnDesiredStateUpdate(const UpdateList& rows, bool fullSync) override;
  void CollectLspConfigs(CifConfigUpdateList& list) const;
  void CollectRouterPortSubnets(CifConfigUpdateList& list) const;
  void CollectVifStates(CifConfigUpdateList& list);

  // ---- ICIFConfig ----
  void AddVifUpdate(const std::string& vifId, const CorvaneVifInfo& vif, uint32_t update,
                    CifConfigUpdateList& list) override;
  bool SendCifProperty(const std::string& portId, uint32_t operation) override;
  bool SendCifUpdate(const std::string& portId, const std::string& vmPortId) override;
  bool SendPortDeletion(const std::string& portId) override;

  // State, for the command socket and tests.
  const std::map<std::string, CifPortInfo>& cifPorts() const { return cifPortList_; }
  const std::map<std::string, CorvaneVif>& corvaneVifs() const { return corvaneVifs_; }
  bool channelSet() const { return channelSet_; }

 private:
  // Transport node and span rows.
  void HandleTransportNodeRow(const VelkDBUpdateMsg& row);
  void SetCorvaneChannel();
  void ClearCorvaneChannel();
  void HandleSpanRow(const VelkDBUpdateMsg& row);
  static bool ValidateSpan(const talvor::ozn::velkdb::ConfigSpanMsg& span);
  std::string FilterText(const std::string& cifVifId) const;

  bool UpsertCifPort(const std::string& portId, const CifPortInfo& info);
  bool FindAttachedPort(const std::string& vifId, std::string& portId) const;

  // Corvane ports.
  void ReadChannelSettings();
  void AddCorvaneHxknic(const CorvaneHxknic& hxknic);
  void OnCorvaneHxknicUpdate(const std::string& vifId, uint32_t update);
  bool AddOrUpdateCorvaneVif(const std::string& vifId, uint32_t lip);
  bool AddCorvanePort(const CorvaneVif& vif);
  bool DeleteCorvaneVif(const std::string& vifId);
  CifPortInfo CorvanePortRecord(const CorvaneVif& vif) const;
  PortPropertyValue ChannelAddresses(uint32_t first, uint32_t second, bool vmSide, uint32_t operation) const;
  PortPropertyValue ShapingProperty() const;
  CorvaneVif* FindCorvaneVifByPort(const std::string& portId);
  const CorvaneVif* FindCorvaneVifByPort(const std::string& portId) const;

  // Feed.
  void SendFeed(const CifConfigUpdateList& list, bool fullSync);
  void AddVifAttachment(const std::string& id, const talvor::ozn::velkdb::LogSwitchPortAttachmentMsg& attachment,
                        uint32_t operation, CifConfigUpdateList& list) const;
  void AddLinkAttachment(const std::string& id, const talvor::ozn::velkdb::LogSwitchPortAttachmentMsg& attachment,
                         uint32_t operation, CifConfigUpdateList& list) const;
  void AddParentVifConfig(const std::string& id, uint32_t update,
                          const talvor::ozn::velkdb::LogSwitchPortConfigMsg& port, CifConfigUpdateList& list) const;
  void CollectRouterPortSubnetsOf(const UuidMsg& routerPortId, CifConfigUpdateList& list) const;
  bool QuerySwitchId(const std::string& id, std::string& serializedSwitchId) const;

  uint32_t channelCip_ = 0;
  uint32_t channelVip_ = 0;
  uint32_t channelVlan_ = 0;
  uint32_t txLimit_ = 0;
  uint32_t serverPort_ = 0;
  std::map<std::string, CorvaneVif> corvaneVifs_;  // by VIF id
  std::set<std::string> dfwSpanExcludes_;
  std::set<std::string> siSpanExcludes_;
  bool dfwExcludeAll_ = false;
  bool siExcludeAll_ = true;
  std::map<std::string, CifPortInfo> cifPortList_;
  std::list<CorvaneHxknic> corvaneHxknics_;
  KCPMsgConvertor kcpConvertor_;
  boost::intrusive_ptr<StateCacheConfigTable> configTable_;
  boost::intrusive_ptr<StateCacheL3Table> l3Table_;
  IConfigApp* configApp_;
  boost::intrusive_ptr<ozn::IRefCountable> converter_;
  CifPortHost* ports_;
  ozn::Corvane::Service* corvane_;
  bool channelSet_ = false;
};

}  // namespace CfgAgent
