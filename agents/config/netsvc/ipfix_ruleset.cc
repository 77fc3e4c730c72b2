// The observer's side of the host firewall ruleset: the collector ports in
// use, the file, and the commands queued on the work group.
#include <exception>

#include "agents/config/netsvc/ipfix_config_observer.h"
#include "agents/config/netsvc/ipfix_firewall.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/work_group.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;

namespace {

template <class List>
void AddPorts(const List& collectors, std::set<int32_t>& ports) {
  for (const v::IpfixCollectorMsg& c : collectors) ports.insert(static_cast<int32_t>(c.port()));
}

}  // namespace

void IpfixConfigObserver::UpdateIpfixFireWall() {
  std::set<int32_t> ports;
  if (!globalId_.empty()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "UpdateIpfixFireWall: Collect all ports from global config");
    if (const auto global = GlobalConfig()) AddPorts(global->collector(), ports);
  }
  for (const ozn::upm::ProfileUpdate& entry : EffectiveProfiles()) {
    const v::UuidMsg& named = entry.new_profiles.front().ipfix_switch_profile().collector_profile();
    IpfixCollectors collectors;
    if (!CollectorProfile(named, collectors)) continue;
    CFGAGENT_LOG(LEVEL_DEBUG, "UpdateIpfixFireWall: Collect all ports from collector profile %1",
                 UuidMsgToString(named));
    AddPorts(collectors, ports);
  }
  SetIpfixFirewall(ports);
}

void IpfixConfigObserver::SetIpfixFirewall(const std::set<int32_t>& ports) {
  if (ports.empty()) {
    if (firewallDisabled_) return;
    QueueFirewallCommand(FirewallCommand::Disable);
    firewallDisabled_ = 1;
    return;
  }
  try {
    WriteIpfixRuleset(rulesetFile_, ports);
  } catch (const std::exception& e) {
    CFGAGENT_LOG(LEVEL_ERROR, "SetIpfixFirewall: Failed to write ipfix firewall rule to file %1: %2", rulesetFile_,
                 e.what())
        .tag("errorCode:LCP01601");
    return;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "SetIpfixFirewall: Write ipfix firewall rule to file %1", rulesetFile_);
  firewallDisabled_ = 0;
  QueueFirewallCommand(FirewallCommand::Enable);
}

// One strand: the work group may run two items at once, and an enable
// finishing after a later disable would leave the ruleset on.
void IpfixConfigObserver::QueueFirewallCommand(FirewallCommand command) {
  std::lock_guard<std::mutex> lock(commandsMutex_);
  commands_.push_back(command);
  if (commandsRunning_) return;
  commandsRunning_ = PostWorkItem(this, &IpfixConfigObserver::RunFirewallCommands);
  if (!commandsRunning_) {
    CFGAGENT_LOG(LEVEL_ERROR, "IpfixConfigObserver: no work group for the firewall commands").tag("errorCode:LCP01601");
  }
}

void IpfixConfigObserver::RunFirewallCommands() {
  for (;;) {
    FirewallCommand command;
    {
      std::lock_guard<std::mutex> lock(commandsMutex_);
      if (commands_.empty()) {
        commandsRunning_ = false;
        return;
      }
      command = commands_.front();
      commands_.pop_front();
    }
    if (command == FirewallCommand::Enable) {
      EnableIpfixFirewall();
    } else {
      DisableIpfixFirewall();
    }
  }
}

void IpfixConfigObserver::EnableIpfixFirewall() {
  if (RunHostCommand(IpfixFirewallRefreshCommand()) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "EnableIpfixFirewall: Failed to refresh ipfix firewall config").tag("errorCode:LCP01601");
  } else {
    CFGAGENT_LOG(LEVEL_DEBUG, "EnableIpfixFirewall: Refreshed firewall rules for ipfix");
  }
  if (RunHostCommand(IpfixFirewallEnableCommand()) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "EnableIpfixFirewall: Failed to enable ipfix firewall config").tag("errorCode:LCP01601");
  } else {
    CFGAGENT_LOG(LEVEL_DEBUG, "EnableIpfixFirewall: Enabled firewall rules for ipfix");
  }
}

void IpfixConfigObserver::DisableIpfixFirewall() {
  if (RunHostCommand(IpfixFirewallDisableCommand()) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "DisableIpfixFirewall: Failed to disable ipfix firewall config")
        .tag("errorCode:LCP01601");
  } else {
    CFGAGENT_LOG(LEVEL_DEBUG, "DisableIpfixFirewall: Disabled firewall rules for ipfix");
  }
}

}  // namespace CfgAgent
