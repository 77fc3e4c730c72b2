// What the IDS message cache, its profile store and the application share:
// the change flags and the engine tenant operations of one pass.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>

namespace CfgAgent {

// What changed since the application last cleared the flags.
enum IdsFlag : uint32_t {
  IDS_FLAG_RESYNC = 0x01,
  IDS_FLAG_MODE = 0x02,
  IDS_FLAG_BARRIER = 0x04,
  IDS_FLAG_PROFILES = 0x08,
  IDS_FLAG_SIGNATURES = 0x10,
  IDS_FLAG_SYSLOG = 0x20,
};

inline constexpr uint32_t kIdsVertical = 10;  // VERTICAL_ID_IDS

// ids_mode of the host configuration.
enum IdsStatus : uint32_t { IDS_STATUS_INVALID = 0, IDS_STATUS_DISABLED = 1, IDS_STATUS_ENABLED = 2 };

enum TenantOpType : uint32_t { TENANT_CREATE = 1, TENANT_DELETE = 2 };

// One engine tenant to create or delete; a batch is ordered by tenant id,
// then file, then operation.
struct TenantOp {
  uint32_t op = 0;
  std::string file;
  uint32_t tenantId = 0;

  bool operator<(const TenantOp& other) const {
    return std::tie(tenantId, file, op) < std::tie(other.tenantId, other.file, other.op);
  }
  bool operator==(const TenantOp&) const = default;
};
using TenantOps = std::set<TenantOp>;

// Profile name to tenant id (the engine's VLAN id of the tenant).
using TenantTable = std::map<std::string, uint32_t>;

}  // namespace CfgAgent
