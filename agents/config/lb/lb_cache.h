// The load balancer's picture of the store: the cached services, virtual
// servers, pools, profiles, containers and port relations with the links
// between them, kept from batch to batch. Everything here is used by the
// dispatcher's thread only.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_group.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_lb.pb.h"

namespace CfgAgent {

namespace lbv = talvor::ozn::velkdb;

// An object id as its two halves. Keys order by their 16 bytes as held in
// memory (left then right, each least significant byte first).
struct UuidKey {
  uint64_t left = 0;
  uint64_t right = 0;

  bool operator==(const UuidKey&) const = default;
  bool operator<(const UuidKey& other) const { return std::memcmp(this, &other, sizeof *this) < 0; }
  bool IsZero() const { return left == 0 && right == 0; }
  std::string ToString() const;
};
static_assert(std::endian::native == std::endian::little && sizeof(UuidKey) == 16);

inline constexpr UuidKey INVALID_UUID{};

inline UuidKey KeyOf(const lbv::UuidMsg& id) { return UuidKey{id.left(), id.right()}; }
lbv::UuidMsg UuidMsgOf(const UuidKey& key);

using KeySet = std::set<UuidKey>;

struct LbServiceRecord {
  lbv::LbServiceMsg msg;
};
struct LbVirtualServerRecord {
  lbv::LbVirtualServerMsg msg;
  UuidKey lbsId;  // the service that linked it last
};
struct LbPoolRecord {
  lbv::LbPoolMsg msg;
  KeySet serverSet;  // virtual servers naming the pool
  KeySet lbsSet;     // services reaching it through one of their servers
};
template <class Msg>
struct LbProfileRecord {
  Msg msg;
  KeySet serverSet;
};
struct LbContainerRecord {
  lbv::ContainerMsg msg;
  KeySet poolSet;  // pools whose member group names the container
};
struct LbLspRecord {
  lbv::EntityGroupRelationMsg msg;
  KeySet containerSet;
};

template <class Record>
using RecordMap = std::map<UuidKey, std::unique_ptr<Record>>;

template <class Record>
Record* Find(const RecordMap<Record>& map, const UuidKey& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second.get();
}

struct LbMsgCache {
  RecordMap<LbServiceRecord> serviceMap;
  RecordMap<LbVirtualServerRecord> virtualServerMap;
  RecordMap<LbPoolRecord> poolMap;
  RecordMap<LbProfileRecord<lbv::LbApplicationProfileMsg>> appProfileMap;
  RecordMap<LbContainerRecord> containerMap;
  RecordMap<LbLspRecord> lspMap;
  std::map<UuidKey, KeySet> ContainerLspMap;  // container -> its ports
  RecordMap<LbProfileRecord<lbv::LbPersistenceProfileMsg>> persistProfileMap;

  void ClearLbCache();
};

}  // namespace CfgAgent
