// What one batch has to tell the firewall module's load balancer: entries
// of a kind and an object id, turned at the end of the batch into one
// configuration-update message (lumo_lb_msg.h) sent by device command 43.
// An entry holds ids only; the objects are read from the cache when the
// message is written. A send that fails or is abandoned makes the next one
// a full resend of the whole cache.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <utility>

#include "agents/config/lb/lb_cache.h"
#include "lumo_lb_msg.h"

namespace CfgAgent {

enum LbEntryType : uint8_t {
  LB_LBS_UPDATE = lumo::LB_UPD_LBS,
  LB_LBS_DELETE = lumo::LB_UPD_LBS_DEL,
  LB_VS_UPDATE = lumo::LB_UPD_VS,
  LB_VS_DELETE = lumo::LB_UPD_VS_DEL,
  LB_POOL_UPDATE = lumo::LB_UPD_POOL,
  LB_POOL_DELETE = lumo::LB_UPD_POOL_DEL,
};

// The kind's name as the module prints it too.
inline const char* g_config_type(uint8_t type) { return lumo::LbConfigTypeName(type); }

struct ConfigUpdateEntry {
  uint8_t type = 0;
  uint32_t size = 0;  // set by the size pass; 0: not written
  UuidKey uuid;
  UuidKey lbsUuid;  // the service a man-made entry concerns
  bool manMade = false;
};

class ConfigUpdateCache {
 public:
  // The firewall device's ioctl: 0, or non-zero with errno set.
  using Ioctl = std::function<int(unsigned request, void* argument)>;
  static constexpr unsigned kConfigUpdateCommand = 43;

  explicit ConfigUpdateCache(LbMsgCache& cache);
  ~ConfigUpdateCache();

  void AddEntry(uint8_t type, const UuidKey& uuid);
  void AddManMadeEntry(uint8_t type, const UuidKey& uuid);
  void AddManMadeEntry(uint8_t type, const UuidKey& uuid, const UuidKey& lbsUuid);
  void Clear();
  void AddPoolsOfContainer(const LbContainerRecord& container);
  void AddServicesOfAttachment(const UuidKey& attachmentId);
  void RebuildFull();
  void AdjustMessageOrder();
  // Orders, sizes, writes and sends the pending entries; always ends with
  // an empty list.
  void SendConfigUpdate(bool fullSync);

  // The size pass: every entry's size, and the message's (0: no entry).
  uint32_t GetMessageSize();
  // Writes the head and the entries into a zero-filled buffer of bufLen
  // bytes, which the size pass sized.
  void WriteMessage(uint8_t* buffer, uint32_t bufLen, bool fullSync);

  void SetIoctl(Ioctl ioctl) { ioctl_ = std::move(ioctl); }
  bool resendFull() const { return resendFull_; }
  const std::list<std::unique_ptr<ConfigUpdateEntry>>& entries() const { return entries_; }

 private:
  void Append(uint8_t type, const UuidKey& uuid, const UuidKey& lbsUuid, bool manMade);
  uint32_t EntrySize(const ConfigUpdateEntry& entry) const;
  uint32_t LbsUpdateSize(const ConfigUpdateEntry& entry) const;
  uint32_t PoolUpdateSize(const ConfigUpdateEntry& entry) const;
  uint32_t PoolDeleteSize(const ConfigUpdateEntry& entry) const;
  // The addresses of the container a pool's member group names.
  uint32_t ContainerAddressCount(const lbv::LbPoolMsg& pool) const;

  // The writers: the entry's length when it is kept, 0 when it is dropped.
  uint32_t WriteEntry(const ConfigUpdateEntry& entry, uint8_t* at);
  uint32_t WriteLbsUpdate(const ConfigUpdateEntry& entry, uint8_t* at);
  uint32_t WriteLbsDelete(const ConfigUpdateEntry& entry, uint8_t* at);
  uint32_t WriteVsUpdate(const ConfigUpdateEntry& entry, uint8_t* at);
  uint32_t WriteVsDelete(const ConfigUpdateEntry& entry, uint8_t* at);
  uint32_t WritePoolUpdate(const ConfigUpdateEntry& entry, uint8_t* at);
  uint32_t WritePoolDelete(const ConfigUpdateEntry& entry, uint8_t* at);
  // Members of a pool as records at `at`; false when a member's port does
  // not read as a port.
  bool WritePoolMembers(const ConfigUpdateEntry& entry, const lbv::LbPoolMsg& pool, uint8_t* at, uint32_t* count);
  // A man-made entry that a store entry of the same object covers.
  bool CoveredManMade(const ConfigUpdateEntry& entry) const;
  void Send(uint32_t size, bool fullSync);

  LbMsgCache& cache_;
  std::list<std::unique_ptr<ConfigUpdateEntry>> entries_;
  bool resendFull_ = false;
  Ioctl ioctl_;
  std::set<std::pair<uint8_t, UuidKey>> storeEntries_;  // while writing
};

}  // namespace CfgAgent
