// The IPFIX configuration of the host: profiles, collector configurations
// and the containers, relations, switches and ports that decide which VIFs
// a profile covers, followed through a store monitor and applied at each
// barrier; and which profile each VIF's flows go to.
//
// Lock order: the manager's lock before the collector-configuration table's
// lock and before the container, relation and registry locks.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipfix_config/config_profile.h"
#include "ipfix_config/container_tables.h"
#include "ipfix_config/ipfix_parts.h"
#include "ipfix_config/switch_registries.h"
#include "ipfix_config/uuid_key.h"
#include "lumofw/locks.h"
#include "store/client/velkdb_client_interface.h"
#include "talvor/ozn/firewall/firewall_lcp.pb.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_group.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace ozn::exporter::fw {

// Changes staged between two barriers; each message is owned here until the
// barrier hands it on or frees it.
struct PendingUpdate {
  template <typename M>
  using List = std::vector<std::unique_ptr<M>>;
  List<talvor::ozn::firewall::LcpFirewallMsg> firewallDeletes, firewallAdds;
  List<talvor::ozn::velkdb::EntityGroupRelationMsg> relationDeletes, relationAdds;
  List<talvor::ozn::velkdb::LogSwitchPortConfigMsg> portDeletes, portAdds;
  List<talvor::ozn::velkdb::LogSwitchConfigMsg> switchDeletes, switchAdds;
};

class CLumoIpfixConfigManager {
 public:
  using ProfilePtr = std::shared_ptr<CLumoIpfixConfigProfile>;
  using CollectorPtr = std::shared_ptr<CLumoIpfixCollectorConfig>;
  using VifProfileMap = std::map<std::string, ProfilePtr>;
  using CollectorMap = std::map<UuidKey, CollectorPtr>;

  static constexpr uint32_t kMonitorModule = 3;
  static constexpr uint16_t kStoreDb = 1;
  static constexpr uint32_t kDefaultPollInterval = 10;

  // The process's manager, created on first use and never destroyed.
  static CLumoIpfixConfigManager& GetInstance();

  explicit CLumoIpfixConfigManager(IpfixParts parts = IpfixParts::Defaults());
  ~CLumoIpfixConfigManager();
  CLumoIpfixConfigManager(const CLumoIpfixConfigManager&) = delete;
  CLumoIpfixConfigManager& operator=(const CLumoIpfixConfigManager&) = delete;

  // Before the store client is set: the classes profiles and collector
  // configurations are built from.
  void SetIpfixParts(IpfixParts parts);
  // Registers the monitor; the client must not outlive the manager.
  void SetVelkdbClient(std::shared_ptr<velkdb::VelkDbClientInterface> client);

  // Store monitor thread.
  void monitorCallback(const talvor::ozn::velkdb::MonitorUpdateMsg& update);
  void monitorBarrierCallback();
  bool UpdateVifProfileMap(const std::vector<std::string>& vifs, const CLumoIpfixConfigProfile* profile);

  // Poll thread.
  void UpdateFilters(const std::vector<std::string>& vifs);
  void AddVifRecords(const uint8_t* records, uint32_t count, const std::string& vif);
  void ExportAll();
  CollectorPtr GetCollectorConfig(const UuidKey& id);
  // The controller's poll interval (seconds), handed to every collector
  // configuration, now and when made: it sets their template cadence.
  void SetPollInterval(uint32_t seconds);
  uint32_t PollInterval() const { return pollInterval_.load(); }

  // Command socket. A profile's fields are read through
  // GetCfgProfileFields, which copies them under the lock they change under.
  void DumpProfiles();
  ProfilePtr GetCfgProfile(const UuidKey& id);
  std::optional<ProfileFields> GetCfgProfileFields(const UuidKey& id);
  std::vector<UuidKey> GetCfgProfileIds();
  VifProfileMap GetVifProfileMap();
  CollectorMap GetCollectorConfigs();
  std::vector<std::string> GetKnownVifs();

  ContainerTable& containerTable() { return containerTable_; }
  ContainerGauge& containerCount() { return containerCount_; }
  EntityGroupRelationTable& entityGroupRelationTable() { return entityGroupRelationTable_; }
  LogicalSwitchPortTable& logicalSwitchPortTable() { return logicalSwitchPortTable_; }
  LogicalSwitchTable& logicalSwitchTable() { return logicalSwitchTable_; }
  // Guards the profile and VIF maps, and a profile's fields.
  Locks::Mutex& ProfileLock() { return mutex_; }

 private:
  struct CollectorTable {
    Locks::Mutex mutex;
    CollectorMap map;
  };

  // Staging (monitor thread).
  // Whether the update removes its object; notes when VIF coverage may change.
  bool ReadOperation(const talvor::ozn::velkdb::MonitorUpdateMsg& update);
  void createPendingUpdateMsg(talvor::ozn::velkdb::ObjectType type, const std::string& object, bool del);
  void Stage(talvor::ozn::velkdb::ObjectType type, const std::string& object, bool del);

  // Barrier phases.
  void ApplyPendingUpdate();
  void ApplyFirewallObjects();
  void ApplyRelationsPortsSwitches();
  void ApplyCollectorConfig(std::unique_ptr<talvor::ozn::firewall::LcpFirewallMsg> msg);
  void DeleteCollectorConfig(const talvor::ozn::firewall::LcpFirewallMsg& msg);
  void ApplyCfgProfile(std::unique_ptr<talvor::ozn::firewall::LcpFirewallMsg> msg);
  void DeleteCfgProfile(const talvor::ozn::firewall::LcpFirewallMsg& msg);

  // VIF assignment.
  void AddVif(const std::string& vif);
  void RemoveVif(const std::string& vif);
  void RefreshVifs();

  IpfixParts parts_;
  LogicalSwitchTable logicalSwitchTable_;
  LogicalSwitchPortTable logicalSwitchPortTable_;
  EntityGroupRelationTable entityGroupRelationTable_;
  ContainerGauge containerCount_;
  ContainerTable containerTable_;
  CollectorTable collectorConfigTable_;
  std::shared_ptr<velkdb::VelkDbClientInterface> storeClient_;
  PendingUpdate pending_;
  bool vifRefreshNeeded_ = false;
  std::atomic<uint32_t> pollInterval_{kDefaultPollInterval};
  Locks::Mutex mutex_;
  std::map<UuidKey, ProfilePtr> cfgProfiles_;
  VifProfileMap vifProfiles_;
  std::vector<std::string> knownVifs_;
};

// What the poll cycle reaches the manager through; nothing thrown below it
// reaches the poll loop.
class CLumoIpfixController {
 public:
  static CLumoIpfixController& GetInstance();
  explicit CLumoIpfixController(CLumoIpfixConfigManager& manager) : manager_(manager) {}

  void UpdateFilters(const std::vector<std::string>& vifs);
  void AddVifRecords(const uint8_t* records, uint32_t count, const std::string& vif);
  void ExportAll();
  uint8_t pollInterval() const { return uint8_t(manager_.PollInterval()); }
  void setPollInterval(uint8_t seconds) { manager_.SetPollInterval(seconds); }

 private:
  CLumoIpfixConfigManager& manager_;
};

}  // namespace ozn::exporter::fw
