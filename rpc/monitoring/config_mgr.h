// Loads a feature's event type definitions and the administrator's
// customisations into one configuration record per definition, then follows
// the customisations file on a repeating timer and hands every changed
// record to the event source.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <boost/functional/hash.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>

#include "common/core/timer.h"
#include "rpc/monitoring/config.h"
#include "rpc/monitoring/settings.h"

namespace ozn::monitoring {

class EventSource;

class ConfigMgr {
 public:
  ConfigMgr(uint16_t feature_id, const std::string& source_id, EventSource& source, ProviderHolder& provider,
            uint32_t check_period_ms, const std::string& definitions_path, const std::string& customisations_path);
  ~ConfigMgr();
  ConfigMgr(const ConfigMgr&) = delete;
  ConfigMgr& operator=(const ConfigMgr&) = delete;

  // False when the definitions file could not be processed.
  bool Init();
  void Start();
  void Stop();
  std::vector<ConfigPtr> GetAllConfigs() const;
  void LogAllConfigs() const;
  bool ReadAndProcessConfig(const std::string& path, bool notify, bool customisation);
  void ConfigMonitor();
  // Throws on a missing or unconvertible member; entries before it stay.
  void ProcessConfig(const boost::property_tree::ptree& tree, bool notify, bool customisation);

 private:
  const uint16_t feature_id_;
  const std::string source_id_;
  EventSource& source_;
  ProviderHolder& provider_;
  const uint32_t check_period_ms_;
  bool started_ = false;
  const std::string definitions_path_;
  const std::string customisations_path_;
  boost::shared_ptr<Timer> timer_;
  std::time_t customisations_time_ = 0;
  boost::unordered_map<std::string, ConfigPtr, boost::hash<std::string>> configs_;
};

}  // namespace ozn::monitoring
