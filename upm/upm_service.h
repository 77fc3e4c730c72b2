// The profile library's front ends. UPMService follows the store itself
// through a store client: it asks for the object types its observers need
// and feeds the updates of each store transaction to the engine at the
// transaction end, the first after the store channel comes up as a full
// synchronisation. RawUPMService has no store connection: its owner passes
// it batches and says which is a full synchronisation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "upm/upm_table.h"

namespace talvor::ozn::velkdb {
class MonitorUpdateMsg;
}

namespace ozn {
class AsioOznProvider;
namespace velkdb {
class VelkDbClientInterface;
}
}  // namespace ozn

namespace ozn::upm {

using ObserverCallback = std::function<void(const std::vector<ProfileUpdate>&, bool full_sync)>;

class IUPMService {
 public:
  virtual ~IUPMService() = default;
  virtual bool AddProfileMonitor(const ObserverCallback& callback, EntityType entity_type,
                                 const std::vector<ProfileType>& profile_types, uint16_t vdb_id) = 0;
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  virtual bool QueryEffectiveProfile(EntityType, const std::string&, ProfileType, ProfileMsg*) { return false; }
  virtual bool QueryEffectiveProfile(EntityType, const std::string&, std::vector<ProfileMsg>*) { return false; }
  virtual bool QueryEffectiveProfile(EntityType, ProfileType, std::vector<ProfileUpdate>*) { return false; }
};

struct ObserverInfo {
  ObserverCallback callback;
  EntityType entity_type = ENTITY_INVALID;
  std::vector<ProfileType> profile_types;
};

class UPMService : public IUPMService {
 public:
  // The module id under which the service registers with the store client.
  static constexpr uint32_t kModuleId = 109999;

  explicit UPMService(const std::shared_ptr<velkdb::VelkDbClientInterface>& client);
  UPMService(const std::string& client_id, AsioOznProvider& provider, const std::string& endpoint);
  ~UPMService() override;
  UPMService(const UPMService&) = delete;
  UPMService& operator=(const UPMService&) = delete;

  bool AddProfileMonitor(const ObserverCallback& callback, EntityType entity_type,
                         const std::vector<ProfileType>& profile_types, uint16_t vdb_id) override;
  bool Start() override;
  void Stop() override;
  bool QueryEffectiveProfile(EntityType type, const std::string& id, ProfileType profile_type,
                             ProfileMsg* out) override;
  bool QueryEffectiveProfile(EntityType type, const std::string& id, std::vector<ProfileMsg>* out) override;
  bool QueryEffectiveProfile(EntityType type, ProfileType profile_type, std::vector<ProfileUpdate>* out) override;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

class RawUPMService {
 public:
  RawUPMService();
  ~RawUPMService();
  RawUPMService(const RawUPMService&) = delete;
  RawUPMService& operator=(const RawUPMService&) = delete;

  void AddProfileMonitor(const ObserverCallback& callback, EntityType entity_type,
                         const std::vector<ProfileType>& profile_types);
  void OnVelkdbMsgUpdate(const std::vector<talvor::ozn::velkdb::MonitorUpdateMsg>& updates, bool full_sync);
  bool QueryEffectiveProfile(EntityType type, const std::string& id, ProfileType profile_type, ProfileMsg* out);
  bool QueryEffectiveProfile(EntityType type, const std::string& id, std::vector<ProfileMsg>* out);
  bool QueryEffectiveProfile(EntityType type, ProfileType profile_type, std::vector<ProfileUpdate>* out);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ozn::upm
