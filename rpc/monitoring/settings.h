// Where an event source finds its files, its trap script and the alarms
// provider. The defaults are the installed locations; a daemon or a test may
// change the process-wide defaults before it creates sources.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ozn {
class AsioOznProvider;
}

namespace ozn::monitoring {

struct MonitoringSettings {
  std::string definitions_path = "/opt/talvor/ozn-monitoring/python/ozn_monitoring/events.json";
  std::string customisations_path = "/var/run/talvor/ozn-monitoring/event_customizations.json";
  uint32_t check_period_ms = 10000;
  // Program and arguments, started without a shell; the trap document goes
  // to its standard input.
  std::vector<std::string> trap_command{
      "python3", "/opt/talvor/ozn-monitoring/python/ozn_monitoring/bin/generate_snmptrp_file.py"};
  std::string provider_endpoint = "tcp://127.0.0.1:9100";
};

// The settings of sources created without settings of their own (the C
// interface). Not synchronised: change them before sources are created.
MonitoringSettings& DefaultMonitoringSettings();

// The event source's own provider, which it builds in Init and stops first
// on destruction; its parts hold a reference to the holder.
typedef std::unique_ptr<AsioOznProvider> ProviderHolder;

}  // namespace ozn::monitoring
