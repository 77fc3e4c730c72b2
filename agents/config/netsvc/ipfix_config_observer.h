// Follows the host-wide IPFIX configuration and the IPFIX collector profiles
// in the config table: a change re-derives property 121 of the ports it
// affects, sends them on the port-control link, and brings the host
// firewall's IPFIX ruleset up to date. It also derives one port's property
// for the profile path of the IPFIX application.
//
// Everything but the firewall commands runs under the agent's process-wide
// mutex; the commands run later, one after another in the order queued, on
// the work group (an enable and a disable never overtake each other).
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/config/kcp/kcp_msg_convertor.h"
#include "agents/config/netsvc/ipfix_port_record.h"
#include "agents/config/statecache/config_table.h"
#include "common/core/ref_counted.h"
#include "upm/upm_service.h"

namespace CfgAgent {

// The host's switch ports that take IPFIX settings: port id texts.
class IpfixPortSource {
 public:
  virtual void GetIpfixPorts(std::set<std::string>& portIds) const = 0;
  virtual ~IpfixPortSource() = default;
};

class IpfixConfigObserver : public ozn::RefCounted<IpfixConfigObserver, ozn::IRefCountable>,
                            public SCConfigTableObserver {
 public:
  static constexpr const char* DEFAULT_RULESET_FILE = "/etc/talvor/firewall/ipfixRuleset.xml";

  IpfixConfigObserver(IConfigApp* link, StateCacheConfigTable* configTable,
                      std::shared_ptr<ozn::upm::IUPMService> profiles, IpfixPortSource* ports);
  ~IpfixConfigObserver() override;

  void start();
  void stop();
  void SetRulesetFile(const std::string& path) { rulesetFile_ = path; }

  void ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool fullSync) override;
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}

  // The profile path.
  void IpfixOZNProcessUpdatesFromUpm(const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync);
  bool GetPortIpfixConfigUpdate(const UuidMsg& port, MarrowEntityUpdate& update);

  // The port's property 121 into `update` from the current switch profile
  // (a profile id given) or from the host-wide configuration; false when
  // nothing was added.
  bool GeneratePortIpfixConfig(const std::string& portId, const std::string& profileId, MarrowEntityUpdate& update);

  // The collector ports of the host-wide configuration and of every port's
  // collector profile into the ruleset, which is switched on, or off when
  // there are none.
  void UpdateIpfixFireWall();
  void SetIpfixFirewall(const std::set<int32_t>& ports);

 private:
  void ProcessIpfixConfigUpdate(const VelkDBUpdateMsg& row);
  void HandleGlobalConfigUpdate(const VelkDBUpdateMsg& row);
  void ProcessIpfixProfileUpdate(const VelkDBUpdateMsg& row);
  void HandleIpfixCollectorProfileUpdate(const VelkDBUpdateMsg& row);
  // The port under the current switch profile, which is cleared after.
  bool GenerateWithProfile(const std::string& portId, const ozn::upm::ProfileMsg& profile,
                           MarrowEntityUpdate& update);

  std::optional<talvor::ozn::velkdb::IpfixSwitchGlobalConfigMsg> GlobalConfig() const;
  bool GetGlobalCollectors(IpfixCollectors& out) const;
  bool GetGlobalDomainID(uint32_t& out) const;
  bool CollectorProfile(const UuidMsg& id, IpfixCollectors& out) const;
  std::vector<ozn::upm::ProfileUpdate> EffectiveProfiles() const;

  enum class FirewallCommand { Enable, Disable };
  void QueueFirewallCommand(FirewallCommand command);
  // The work item: runs the queued commands in order until none is left.
  void RunFirewallCommands();
  void EnableIpfixFirewall();
  void DisableIpfixFirewall();

  std::string globalId_;
  KCPMsgConvertor kcpConvertor_;
  boost::intrusive_ptr<StateCacheConfigTable> configTable_;
  std::shared_ptr<ozn::upm::IUPMService> profiles_;
  uint8_t firewallDisabled_ = 1;
  IpfixPortSource* ports_;
  std::optional<talvor::ozn::velkdb::IpfixSwitchProfileMsg> currentProfile_;
  std::string rulesetFile_ = DEFAULT_RULESET_FILE;

  std::mutex commandsMutex_;
  std::deque<FirewallCommand> commands_;
  bool commandsRunning_ = false;
};

}  // namespace CfgAgent
