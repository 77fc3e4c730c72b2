// The router module's instances: one per logical router, created and
// removed with INSTANCE LIST messages that go out on their own, never in
// a record batch.
//
// INSTANCE LIST message as the app builds it (85 bytes, one entry),
// big-endian:
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-------------------------------+-------------------------------+
// |            type 8             |          length 85            |
// +-------------------------------+-------------------------------+
// |   operation (1 add, 2 del)    |        entry size 77          |
// +-------------------------------+-------------------------------+
// |                       kernel router id                        |
// +---------------------------------------------------------------+
// |       instance name: the router's id text, NUL-filled         |
// |                          (64 bytes)                           |
// +---------------+-----------------------------------------------+
// |   DAD mode    |             DAD wait time ...                 |
// +---------------+---------------+-------------------------------+
// |      ... wait | DAD retries ...                               |
// +---------------+-----------------------------------------------+
// |  ... retries  |
// +---------------+
// A delete leaves the three DAD fields zero.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "agents/config/router/gnr_msg.h"
#include "agents/config/statecache/l3_table.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {

enum GnrInstanceOp : uint16_t { GNR_INSTANCE_ADD = 1, GNR_INSTANCE_DELETE = 2 };

// The module's name fields of instances, LIFs and prefix lists.
constexpr size_t GNR_NAME_LEN = 64;

struct __attribute__((packed)) GnrInstanceEntry {
  uint32_t gnrId;
  char name[GNR_NAME_LEN];
  uint8_t dadMode;
  uint32_t waitTime;
  uint32_t maxRetries;
};
static_assert(sizeof(GnrInstanceEntry) == 77);

struct __attribute__((packed)) GnrInstanceListMsg {
  GnrTlvHeader header;
  uint16_t operation;
  uint16_t entrySize;
  GnrInstanceEntry entry;
};
static_assert(sizeof(GnrInstanceListMsg) == 85);

// Copies at most 63 characters of `text` into a NUL-filled name field.
void CopyGnrName(char (&field)[GNR_NAME_LEN], const std::string& text);

// One instance entry; `dad` is ignored for a delete.
uint8_t* BuildInstanceList(uint16_t operation, uint32_t gnrId, const std::string& name,
                           const talvor::ozn::velkdb::DadProfileConfigMsg& dad);

// What the instance messages need of the router app.
class GnrInstanceHost {
 public:
  virtual void SendToDataplane(uint8_t* message) = 0;
  // Which DAD profile each announced router uses (the empty id: none).
  virtual void ReferenceDadProfile(const UuidMsg& profileId, const UuidMsg& routerId) = 0;
  virtual void UnreferenceDadProfile(const UuidMsg& routerId) = 0;

 protected:
  ~GnrInstanceHost() = default;
};

// Announces and withdraws routers. The kernel router id comes from the
// router object given (its `gnr_id`, 0 without one), never from the cache:
// a deleted router is given as it was last stored.
class GnrInstances {
 public:
  GnrInstances(const std::string& appName, const StateCacheL3Table& l3Table, GnrInstanceHost& host)
      : appName_(appName), l3Table_(l3Table), host_(host) {}

  // One message per router, in list order.
  void UpdateLogicalRouters(const std::list<talvor::ozn::velkdb::LogRouterConfigMsg>& routers, bool add);
  // Every router again, between the FULL SYNC MARKER's start and end.
  void FullSyncLogicalRouters(const std::list<talvor::ozn::velkdb::LogRouterConfigMsg>& routers);

 private:
  void Add(const talvor::ozn::velkdb::LogRouterConfigMsg& router);
  void Delete(const talvor::ozn::velkdb::LogRouterConfigMsg& router);

  const std::string appName_;
  const StateCacheL3Table& l3Table_;
  GnrInstanceHost& host_;
};

}  // namespace CfgAgent
