/*
 * Keeps a picture, fed by the store, of which logical switches and VIF ports exist, and uses it to
 * narrow the configuration agent's port listing. The constructor registers callbacks;
 * MonitorCallback then passes each update that has a value and a known type to ApplySwitch or
 * ApplyPort, which write vniMap and vifPortSet. The lookups and GetMarrowLogicalPortMap read those
 * two under the same mutex. A channel-up only raises fullSyncPending, and the next update with a
 * value empties both before it is applied. Controller state comes from another vertical's session
 * table and needs no lock here.
 */
#include "exporter/verticals/l2/l2_exporter.h"

#include <cinttypes>
#include <cstdio>
#include <new>

#include "exporter/aggsvc/base/agg_log.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_types.pb.h"

namespace ozn::exporter {

namespace store = talvor::ozn::velkdb;

namespace {

constexpr uint32_t kMonitorKey = 2;
constexpr uint16_t kStoreDb = 1;
constexpr size_t kMaxTargetLen = 47;

}  // namespace

// Left 0x0011223344556677 and right 0x8899aabbccddeeff give
// "00112233-4455-6677-8899-aabbccddeeff". The zero-padded widths keep the text at 36 characters,
// so 37 bytes hold it with its terminator. Both store maps are keyed by this text.
std::string UuidText(uint64_t left, uint64_t right) {
  char text[37];
  std::snprintf(text, sizeof text, "%08" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%012" PRIx64, left >> 32,
                (left >> 16) & 0xffff, left & 0xffff, right >> 48, right & uint64_t{0xffffffffffff});
  return text;
}

L2Exporter::L2Exporter(std::shared_ptr<ozn::velkdb::VelkDbClientInterface> store,
                       std::shared_ptr<VurSessionSource> sessions, std::unique_ptr<LogicalExporterUtil> cli)
    : cliUtil(std::move(cli)), storeClient(std::move(store)), nodeStatusReporter(std::move(sessions)) {
  try {
    // Sized once for a full batch; the statistics code hands out the address of this storage and
    // fills at most kBatch records of it.
    statsBuffer.assign(l2::kBatch, l2::PortStatsRecord{});
  } catch (const std::bad_alloc&) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12001")
        .put("[L2Exporter][%s] Unable to allocate memory for stats buffer", "L2Exporter");
    throw;
  }
  // Comes last because the callbacks use members that must already be constructed.
  RegisterWithStore();
}

void L2Exporter::RegisterWithStore() {
  const auto& client = storeClient;
  // Without a store client the exporter still exists, but no update reaches it by itself, and with
  // an empty vifPortSet GetMarrowLogicalPortMap removes every port.
  if (!client) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12003")
        .put("[L2Exporter][%s] Failed to register velkdb monitor CB", "L2Exporter");
    return;
  }
  AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Init channel status CB", "L2Exporter");
  // The callbacks hold a bare `this`, so the exporter has to outlive their use by the client.
  // Adding this one before the monitor is configured lets a channel-up in between still mark a
  // full sync.
  client->AddChannelStatusCallback([this](bool up) { ChannelStatusCallback(up); });
  AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Register velkdb CB", "L2Exporter");
  if (!client->RegisterMonitorCallback(
          kMonitorKey, [this](const store::MonitorUpdateMsg& u) { MonitorCallback(u); },
          [this] { MonitorBarrierCallback(); }, kStoreDb)) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12003")
        .put("[L2Exporter][%s] Failed to register velkdb monitor CB", "L2Exporter");
  }
  std::vector<store::MonitorStatementMsg> add(2);
  add[0].mutable_object()->set_object_type(store::LOG_SWITCH_CONFIG);
  add[1].mutable_object()->set_object_type(store::LOG_SWITCH_PORT_CONFIG);
  // An unset is identified by the id in the old object, so ApplySwitch and ApplyPort could not
  // tell what to remove without old values.
  for (auto& statement : add) statement.set_include_old_values(true);
  if (!client->ConfigureMonitor(add, {}, kMonitorKey, kStoreDb)) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12003")
        .put("[L2Exporter][%s] Failed to configure velkdb client monitor", "L2Exporter");
  }
}

void L2Exporter::MonitorCallback(const store::MonitorUpdateMsg& update) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // Checked before the full sync, so an update without a value leaves a pending sync pending and
  // the maps untouched.
  if (!update.has_value()) {
    AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Update doesn't have any info", "MonitorCallback");
    return;
  }
  // Clearing waits for the first real update after a channel-up, so readers keep the former
  // entries until new ones start to arrive. The lock is held through the apply below, so no reader
  // sees the maps between the two.
  if (fullSyncPending) {
    vniMap.clear();
    vifPortSet.clear();
    fullSyncPending = false;
    AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Doing full sync with velkdb client", "MonitorCallback");
  }
  switch (update.object_type()) {
    case store::LOG_SWITCH_CONFIG: {
      store::LogSwitchConfigOpMsg op;
      op.ParseFromString(update.op_msg());
      // Any operation other than SET is handled as a removal.
      ApplySwitch(update.value(), update.old_object_body(), op.self().op() == store::OpMsg::SET);
      break;
    }
    case store::LOG_SWITCH_PORT_CONFIG: {
      store::LogSwitchPortConfigOpMsg op;
      op.ParseFromString(update.op_msg());
      ApplyPort(update.value(), update.old_object_body(), op.self().op() == store::OpMsg::SET);
      break;
    }
    default:
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA12002")
          .put("[L2Exporter][%s] Bad object_type %d", "MonitorCallback", int(update.object_type()));
  }
}

void L2Exporter::ApplySwitch(const std::string& value, const std::string& old, bool set) {
  store::LogSwitchConfigMsg object;
  object.ParseFromString(set ? value : old);
  if (!object.has_id()) {
    AGG_LOG(OZN_DEBUG).put(set ? "[L2Exporter][%s] Set update LS doesn't have any ID"
                               : "[L2Exporter][%s] Unset update LS doesn't have any ID",
                           "MonitorCallback");
    return;
  }
  const std::string id = UuidText(object.id().left(), object.id().right());
  if (set) {
    AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Updating LS VNI %s: %u", "MonitorCallback", id.c_str(), object.vni());
    // A repeated set overwrites the VNI, so the last update wins.
    vniMap[id] = object.vni();
  } else {
    AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Removing LS %s", "MonitorCallback", id.c_str());
    vniMap.erase(id);
  }
}

// A set whose new value has lost its VIF attachment takes the port out:
// left in, it would be reported for as long as the daemon runs.
void L2Exporter::ApplyPort(const std::string& value, const std::string& old, bool set) {
  store::LogSwitchPortConfigMsg object;
  object.ParseFromString(set ? value : old);
  // Taken from the new object on a set and from the old one on an unset. An unset port without a
  // VIF needs no action, since only ports with one are inserted.
  const bool vif = object.has_attachment() && object.attachment().has_vif_attachment();
  if (!object.has_id()) return;
  const std::string id = UuidText(object.id().left(), object.id().right());
  if (set && vif) {
    vifPortSet.insert(id);
  } else if (vif || set) {
    vifPortSet.erase(id);
  }
}

void L2Exporter::ChannelStatusCallback(bool up) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Channel status CB: %s", "ChannelStatusCallback", up ? "up" : "down");
  // A channel going down changes nothing: the last known switches and ports go on being served.
  if (up) fullSyncPending = true;
}

bool L2Exporter::IsValidTarget(const std::string& id) {
  // Accepts 1 to 47 bytes, so a 36-character uuid passes and a text of 48 does not.
  if (!id.empty() && id.size() <= kMaxTargetLen) return true;
  AGG_LOG(OZN_ERROR)
      .tag("errorCode:MPA12002")
      .put("[L2Exporter][%s] [%s] Bad target of length %lu", "IsValidTarget", "IsValidTarget", id.size());
  return false;
}

int L2Exporter::GetLswitchVNI(const std::string& id, uint32_t& vni) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto found = vniMap.find(id);
  // Returns 1 for an unknown switch and leaves `vni` as the caller set it; 0 means it was filled
  // in.
  if (found == vniMap.end()) return 1;
  vni = found->second;
  AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Get vni for LS %s: %u", "GetLswitchVNI", id.c_str(), vni);
  return 0;
}

bool L2Exporter::GetControllerStatus(bool& connected) const {
  if (!nodeStatusReporter) return false;
  // The first session marked master decides. With no source or no master the result is false and
  // `connected` is not written, so callers must initialise it.
  for (const auto& [id, session] : nodeStatusReporter->GetVurSessions()) {
    if (!session.master) continue;
    connected = session.connected;
    return true;
  }
  return false;
}

bool L2Exporter::GetLogicalPortMap(LportStatusMap* map, bool withSwitchId) {
  AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Running realizerd %s to get logical port info %s marrowID",
                         "GetLogicalPortMap", kLportStatusCommand, withSwitchId ? "with" : "without");
  if (map == nullptr) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12002")
        .put("[L2Exporter][%s] Should provide lport status map", "GetLogicalPortMap");
    return false;
  }
  std::string reply;
  // An empty reply counts as a failure, not as a host without ports.
  if (!cliUtil->RunCliCommand({kLportStatusCommand}, 1, reply) || reply.empty()) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA12003").put("[L2Exporter][%s] Unable to query realizerd", "GetLogicalPortMap");
    return false;
  }
  ParseLogicalPortStatus(reply, withSwitchId, *map);
  return true;
}

bool L2Exporter::GetMarrowLogicalPortMap(LportStatusMap* map, bool withSwitchId) {
  if (!GetLogicalPortMap(map, withSwitchId)) return false;
  // Locked only after the agent has answered, so store callbacks are not held up by the command.
  std::lock_guard<std::recursive_mutex> lock(mutex);
  for (auto it = map->begin(); it != map->end();) {
    if (vifPortSet.count(it->first) != 0) {
      ++it;
      continue;
    }
    AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Remove_LSP %s", "GetMarrowLogicalPortMap", it->first.c_str());
    it = map->erase(it);
  }
  return true;
}

size_t L2Exporter::VifPortCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return vifPortSet.size();
}

size_t L2Exporter::LswitchCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return vniMap.size();
}

}  // namespace ozn::exporter
