/*
 * Collects one message per vNIC interface during an export cycle, then hands them to the sink and,
 * when armed, to a dump file. AddKifStats copies the raw record and converts it through
 * FillKifStatsMsg, which turns array positions into message enums; ToJson looks up the names of
 * those enums. A cycle runs StartCycle, AddKifStats for the interfaces, Export, then EndCycle,
 * which empties the table. lock_ guards the table, the flags and the dump settings, while the
 * conversion functions are static and take no lock.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "exporter/aggsvc/base/agg_log.h"
#include "flowexport/json_text.h"
#include "flowexport/kif_stats.h"

using ozn::OZN_DEBUG;
using ozn::OZN_ERROR;
using ozn::OZN_WARNING;
using talvor::ozn::pace::ActionType;
using talvor::ozn::pace::DropReason;

namespace {

constexpr const char* kSerializeError = "errorCode:MPA11014";
constexpr const char* kDumpSuffix = "_kif";
constexpr int kFamilies = int(LumoFirewall::FW_KIF_FAMILIES);
constexpr int kDirections = int(LumoFirewall::FW_KIF_DIRECTIONS);
constexpr int kActions = int(LumoFirewall::FW_KIF_ACTIONS);
constexpr int kDropReasons = int(LumoFirewall::FW_KIF_REASONS);
// Reason indexes past these have no counterpart in the message.
constexpr int kReportedDropReasons = 35;

// The actions are indexed by firewall code, the two name lists by the message's enum value. Slot 0
// of each name list stays null, which is why 20 action names need 21 slots and 35 drop names need
// 36.
struct Tables {
  std::array<ActionType, kActions> actions{};
  std::array<const char*, 21> actionNames{};
  std::array<const char*, 36> dropNames{};
};

// Built on the first call and only read afterwards; the initialisation of a local static is
// thread-safe, so callers need no lock.
const Tables& Codes() {
  static const Tables tables = [] {
    Tables t;
    // Firewall action codes 11 and 19-22 have no counterpart.
    const std::pair<int, ActionType> actions[] = {
        {0, talvor::ozn::pace::ACTION_TYPE_PASS},       {1, talvor::ozn::pace::ACTION_TYPE_DROP},
        {2, talvor::ozn::pace::ACTION_TYPE_SCRUB},      {3, talvor::ozn::pace::ACTION_TYPE_NOSCRUB},
        {4, talvor::ozn::pace::ACTION_TYPE_NAT},        {5, talvor::ozn::pace::ACTION_TYPE_NONAT},
        {6, talvor::ozn::pace::ACTION_TYPE_BINAT},      {7, talvor::ozn::pace::ACTION_TYPE_NOBINAT},
        {8, talvor::ozn::pace::ACTION_TYPE_RDR},        {9, talvor::ozn::pace::ACTION_TYPE_NORDR},
        {10, talvor::ozn::pace::ACTION_TYPE_SYNPROXY_DROP}, {12, talvor::ozn::pace::ACTION_TYPE_REDIRECT},
        {13, talvor::ozn::pace::ACTION_TYPE_COPY},      {14, talvor::ozn::pace::ACTION_TYPE_PASS},
        {15, talvor::ozn::pace::ACTION_TYPE_ACKONSYN},  {16, talvor::ozn::pace::ACTION_TYPE_ENCRYPT},
        {17, talvor::ozn::pace::ACTION_TYPE_CLEAR},     {18, talvor::ozn::pace::ACTION_TYPE_PBR},
        {23, talvor::ozn::pace::ACTION_TYPE_UNKNOWN},
    };
    // Codes not listed keep the zero value from the array's initialiser. Codes 0 and 14 both
    // become PASS.
    for (const auto& [code, type] : actions) t.actions[size_t(code)] = type;
    const char* actionNames[] = {
        "pass", "drop", "scrub", "noscrub", "nat", "nonat", "binat", "nobinat", "rdr", "nordr", "synproxy_drop",
        "punt", "redirect", "copy", "reject", "ackonsyn", "encrypt", "clear", "pbr", "unknown"};
    for (size_t i = 0; i < std::size(actionNames); ++i) t.actionNames[i + 1] = actionNames[i];
    const char* dropNames[] = {
        "match", "badoff", "frag", "short", "norm", "memory", "ts", "congest", "ipoptions", "protocksum", "badstate",
        "stateins", "maxstates", "srclimit", "synproxy", "spoofguard", "imcperrpkt", "v4fragqueued", "v6fragqueued",
        "l7pending", "l7alert", "algerr", "badstate_strict", "badstate_handshake", "badstate_icmp",
        "badstate_seq_gt_seqhi", "badstate_old_retrans", "badstate_old_ack", "badstate_bad_forward_ack",
        "badstate_seq_gt_maxack", "badstate_seq_lt_minack", "overfloodlimit_udp", "overfloodlimit_icmp",
        "overfloodlimit_tcp", "overfloodlimit_other"};
    // Shifted by one to match ToDropReason: "match" is firewall index 0 and enum value 1.
    for (size_t i = 0; i < std::size(dropNames); ++i) t.dropNames[i + 1] = dropNames[i];
    return t;
  }();
  return tables;
}

template <typename List>
void PutStats(JsonText& json, const char* name, const List& in, const List& out) {
  json.Key(name).BeginObject();
  for (const auto* list : {&in, &out}) {
    json.Key(list == &in ? "in" : "out").BeginArray();
    for (const auto& stat : *list) {
      json.BeginObject();
      const char* type = CDFWKifStats::ActionTypeName(stat.type());
      json.Key("type").String(type != nullptr ? type : "");
      // Decided at compile time, so each list type needs only its own count getter; the other
      // branch is discarded.
      if constexpr (std::is_same_v<typename List::value_type, talvor::ozn::pace::PacketStatMsg>) {
        json.Key("count").Uint(stat.packet_count());
      } else {
        json.Key("count").Uint(stat.byte_count());
      }
      json.EndObject();
    }
    json.EndArray();
  }
  json.EndObject();
}

}  // namespace

ActionType CDFWKifStats::ToActionType(int code) {
  if (code < 0 || code >= kActions) return talvor::ozn::pace::ACTION_TYPE_INVALID;
  return Codes().actions[size_t(code)];
}

// The enum runs in the firewall's order, one higher: index 0 gives 1, index 34 gives 35, and index
// 35 is already invalid. A change to either numbering must keep this offset and the order of
// dropNames.
DropReason CDFWKifStats::ToDropReason(int index) {
  if (index < 0 || index >= kReportedDropReasons) return talvor::ozn::pace::DROP_REASON_INVALID;
  return static_cast<DropReason>(index + 1);
}

const char* CDFWKifStats::ActionTypeName(ActionType type) {
  const auto& names = Codes().actionNames;
  return type > 0 && size_t(type) < names.size() ? names[size_t(type)] : nullptr;
}

const char* CDFWKifStats::DropReasonName(DropReason reason) {
  const auto& names = Codes().dropNames;
  return reason > 0 && size_t(reason) < names.size() ? names[size_t(reason)] : nullptr;
}

void CDFWKifStats::FillKifStatsMsg(const KifStatsRecord& record, KifStatsMsg& msg) {
  msg.set_sessions(record.sessions);
  msg.set_states(record.states);
  msg.set_rules(record.rules);
  // Taking the mutable pointers marks all four parts as present, so ToJson writes them with empty
  // arrays even when every counter is zero.
  auto* v4Packets = msg.mutable_v4_packet_stat();
  auto* v4Bytes = msg.mutable_v4_byte_stat();
  auto* v6Packets = msg.mutable_v6_packet_stat();
  auto* v6Bytes = msg.mutable_v6_byte_stat();
  for (int family = 0; family < kFamilies; ++family) {
    for (int direction = 0; direction < kDirections; ++direction) {
      const bool in = direction == 0;
      auto* packets = family == 0 ? (in ? v4Packets->mutable_stat_in() : v4Packets->mutable_stat_out())
                                  : (in ? v6Packets->mutable_stat_in() : v6Packets->mutable_stat_out());
      auto* bytes = family == 0 ? (in ? v4Bytes->mutable_stat_in() : v4Bytes->mutable_stat_out())
                                : (in ? v6Bytes->mutable_stat_in() : v6Bytes->mutable_stat_out());
      for (int code = 0; code < kActions; ++code) {
        const ActionType type = ToActionType(code);
        if (type == talvor::ozn::pace::ACTION_TYPE_INVALID) continue;
        // Zero counters are left out to keep the message short. Entries are added per firewall
        // code, not summed per type: 5 packets under code 0 and 2 under code 14 give two PASS
        // entries, 5 and 2.
        if (const uint64_t n = record.packets[family][direction][code]; n != 0) {
          auto* stat = packets->Add();
          stat->set_type(type);
          stat->set_packet_count(n);
        }
        if (const uint64_t n = record.bytes[family][direction][code]; n != 0) {
          auto* stat = bytes->Add();
          stat->set_type(type);
          stat->set_byte_count(n);
        }
      }
    }
  }
  for (int index = 0; index < kDropReasons; ++index) {
    const DropReason reason = ToDropReason(index);
    if (record.drops[index] == 0 || reason == talvor::ozn::pace::DROP_REASON_INVALID) continue;
    auto* drop = msg.add_drop_packet_stat_list();
    drop->set_type(reason);
    drop->set_packet_count(record.drops[index]);
  }
}

// Unset fields are skipped, but drop_packets is always written, if need be as an empty array. The
// interface id is not part of the object, as it serves only as the table's key.
void CDFWKifStats::ToJson(std::ostream& out, const KifStatsMsg& msg) {
  JsonText json;
  json.BeginObject();
  if (msg.has_vm_uuid()) json.Key("vm_uuid").String(msg.vm_uuid());
  if (msg.has_vnic_index()) json.Key("vnic_index").Uint(msg.vnic_index());
  if (msg.has_sessions()) json.Key("sessions").Uint(msg.sessions());
  if (msg.has_states()) json.Key("states").Uint(msg.states());
  if (msg.has_rules()) json.Key("rules").Uint(msg.rules());
  if (msg.has_v4_packet_stat()) {
    PutStats(json, "v4_packets", msg.v4_packet_stat().stat_in(), msg.v4_packet_stat().stat_out());
  }
  if (msg.has_v4_byte_stat()) PutStats(json, "v4_bytes", msg.v4_byte_stat().stat_in(), msg.v4_byte_stat().stat_out());
  if (msg.has_v6_packet_stat()) {
    PutStats(json, "v6_packets", msg.v6_packet_stat().stat_in(), msg.v6_packet_stat().stat_out());
  }
  if (msg.has_v6_byte_stat()) PutStats(json, "v6_bytes", msg.v6_byte_stat().stat_in(), msg.v6_byte_stat().stat_out());
  json.Key("drop_packets").BeginArray();
  for (const auto& drop : msg.drop_packet_stat_list()) {
    const char* type = DropReasonName(drop.type());
    json.BeginObject().Key("type").String(type != nullptr ? type : "").Key("count").Uint(drop.packet_count());
    json.EndObject();
  }
  json.EndArray().EndObject();
  out << json.text();
}

// Switching off drops what the current cycle has collected; after switching on again in the same
// cycle only later records are kept. An armed dump is not touched.
bool CDFWKifStats::SetEnabled(bool enable) {
  Locks::ScopedLock guard(lock_);
  exportEnabled_ = enable;
  if (!enable) kifTable_.clear();
  return true;
}

bool CDFWKifStats::StartCycle() {
  Locks::ScopedLock guard(lock_);
  cycleInProgress_ = true;
  return true;
}

bool CDFWKifStats::EndCycle() {
  Locks::ScopedLock guard(lock_);
  // Drops only the table's references: messages in a batch the sink still holds stay alive through
  // their shared pointers.
  kifTable_.clear();
  cycleInProgress_ = false;
  return true;
}

// Arms one dump for the next Export; arming again before then replaces the path and the format.
bool CDFWKifStats::SetDump(bool now, bool json, const std::string& path) {
  // An immediate dump is the flow aggregator's alone.
  if (now) return true;
  Locks::ScopedLock guard(lock_);
  dumpPending_ = true;
  dumpJson_ = json;
  dumpPath_ = path;
  return true;
}

bool CDFWKifStats::ClearDump() {
  Locks::ScopedLock guard(lock_);
  dumpPending_ = false;
  dumpJson_ = false;
  dumpPath_.clear();
  return true;
}

void CDFWKifStats::AddKifStats(const KifFilter* filter, const void* record, size_t size) {
  // The size must reach the end of the exported fields: 1859 bytes are refused, 1860 are enough.
  if (filter == nullptr || record == nullptr || size < kKifStatsExported) {
    AGG_LOG(OZN_WARNING).put("telvane:Invalid vif id or kif stats");
    return;
  }
  KifStatsRecord copy;
  // Zeroed first so that fields beyond a short record read as 0; a record longer than the
  // structure is cut to fit.
  std::memset(&copy, 0, sizeof copy);
  std::memcpy(&copy, record, std::min(size, sizeof copy));
  Locks::ScopedLock guard(lock_);
  // Tested under the same lock as the insertion below, so that no message can enter the table
  // after EndCycle or SetEnabled(false) has emptied it.
  if (!exportEnabled_ || !cycleInProgress_) {
    AGG_LOG(OZN_DEBUG).put("telvane:Export is not enabled or in-progress. Add KIF stats ignored.");
    return;
  }
  auto msg = std::make_shared<KifStatsMsg>();
  msg->set_vm_uuid(filter->vmUuid);
  msg->set_vnic_index(filter->vnicIndex);
  FillKifStatsMsg(copy, *msg);
  // A second record for the same interface in a cycle replaces the first, as each conversion
  // starts from a new message.
  kifTable_[filter->vifId] = msg;
  AGG_LOG(OZN_DEBUG).put("telvane:Added KIF stats for %s", filter->vifId.c_str());
}

// The caller holds lock_, since dumpJson_ is read here. A message that fails to serialise is
// logged and left out, and the dump goes on.
void CDFWKifStats::WriteDumpEntry(std::ostream& out, const KifStatsMsg& msg, bool first) {
  if (dumpJson_) {
    if (!first) out << ',';
    ToJson(out, msg);
    return;
  }
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) {
    AGG_LOG(OZN_ERROR).tag(kSerializeError).put("telvane:Failed serialize kif stats msg.");
    return;
  }
  // The length is in decimal with no separator, so a message of 12 bytes starts with "12" and its
  // bytes follow at once. An empty message leaves no entry.
  if (!bytes.empty()) out << bytes.size() << bytes;
}

bool CDFWKifStats::Export(const std::shared_ptr<IPaceRecordSink>& sink) {
  // Returns before the dump is looked at, so an armed dump stays armed until an export that has a
  // sink.
  if (!sink) {
    AGG_LOG(OZN_WARNING).put("telvane:Kafka client is not setup. Unable to export KIF stats.");
    return false;
  }
  auto batch = std::make_shared<KifStatsBatch::element_type>();
  Locks::ScopedLock guard(lock_);
  std::ofstream dump;
  if (dumpPending_) {
    // A path of "/tmp/a" is written as "/tmp/a_kif", replacing what that file held.
    dump.open(dumpPath_ + kDumpSuffix, std::ios::binary | std::ios::trunc);
    if (dumpJson_) dump << '[';
  }
  bool first = true;
  for (const auto& [vif, msg] : kifTable_) {
    batch->push_back(msg);
    if (dumpPending_) WriteDumpEntry(dump, *msg, first);
    first = false;
  }
  // An empty batch is not queued. The sink is called with lock_ held, so time spent there holds up
  // AddKifStats and the other locked methods. Whether it took the batch affects only the log, not
  // the return value.
  if (!batch->empty() && sink->QueueKifStats(batch)) {
    AGG_LOG(OZN_DEBUG).put("telvane:Successfully sent %d kif stats messages.", int(batch->size()));
  }
  // Disarms the dump so that one request writes one file. With an empty table a JSON dump is "[]".
  if (dumpPending_) {
    if (dumpJson_) dump << ']';
    dump.close();
    dumpPending_ = false;
    dumpJson_ = false;
    dumpPath_.clear();
  }
  return true;
}

size_t CDFWKifStats::Size() {
  Locks::ScopedLock guard(lock_);
  return kifTable_.size();
}

// Gives out the table's own message, not a copy; it stays valid after EndCycle, but changes made
// to it would show in a later Export of the same cycle.
std::shared_ptr<CDFWKifStats::KifStatsMsg> CDFWKifStats::Find(const std::string& vif_id) {
  Locks::ScopedLock guard(lock_);
  const auto it = kifTable_.find(vif_id);
  return it == kifTable_.end() ? nullptr : it->second;
}
