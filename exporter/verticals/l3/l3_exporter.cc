// Router port counters: target checks, the router instances and their LIFs
// as the module lists them, and one LIF's counters into a statistics store.
#include "exporter/verticals/l3/l3_exporter.h"

#include <cerrno>
#include <cstring>

#include "exporter/verticals/l3/l3_log.h"
#include "gnrbmgmt/gnrhxk.h"

namespace ozn::exporter {

using namespace l3;

namespace {

// Byte offsets of the counters in the module's LIF counter record (a
// 32-bit kind, then 64-bit slots, packed).
constexpr size_t kTxRefErrors = 12;
// Each offset is 4 bytes of kind plus 8 times the slot number: 28 = 4 + 3 * 8 is slot 3. None of
// them is a multiple of eight, which is why the reader copies bytes out instead of using a
// uint64_t pointer.
constexpr size_t kRxUnicastPkts = 28, kRxUnicastBytes = 36;
constexpr size_t kTxUnicastPkts = 44, kTxUnicastBytes = 52;
constexpr size_t kRxBroadcastPkts = 76, kRxBroadcastBytes = 84;
constexpr size_t kTxBroadcastPkts = 92, kTxBroadcastBytes = 100;
constexpr size_t kRxMulticastPkts = 108, kRxMulticastBytes = 116;
constexpr size_t kRxDropped = 132;
// kRxDropped is the highest offset read: its slot ends at 132 + 8 = 140, so a record that holds it
// holds the others too.
static_assert(kRxDropped + sizeof(uint64_t) <= sizeof(GnrhxkStats));

// Managers from version 2.4 on take the counters as one vector.
constexpr uint32_t kVectorFromMajor = 2, kVectorFromMinor = 4;

}  // namespace

// The returned values are placed by position, so their order must stay the declaration order of
// PortCounters; swapping two would still compile and exchange the counters. Received totals add
// three kinds of traffic and sent totals two: 100 unicast, 20 broadcast and 5 multicast packets
// received make rxPackets 125, while 100 unicast and 20 broadcast sent make txPackets 120.
l3::PortCounters l3::PortCountersOf(const GnrhxkStats& s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&s);
  auto v = [bytes](size_t offset) {
    uint64_t value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
  };
  // Multicast transmit stays out of the totals, as the managers count it.
  return {v(kRxUnicastBytes) + v(kRxBroadcastBytes) + v(kRxMulticastBytes),
          v(kRxDropped),
          v(kRxUnicastPkts) + v(kRxBroadcastPkts) + v(kRxMulticastPkts),
          v(kTxUnicastBytes) + v(kTxBroadcastBytes),
          v(kTxRefErrors),
          v(kTxUnicastPkts) + v(kTxBroadcastPkts)};
}

namespace {

// Hands over the same six values in one of two forms. In the vector form only the position tells
// them apart, so the order must follow PortCounters; in the other form each goes under its own
// name.
void AddCounters(const PortCounters& c, bool vector, ITargetStatsStore& store) {
  if (vector) {
    // The cast to int64_t leaves values below 2^63 unchanged; a larger one would arrive negative.
    store.AddStats({int64_t(c.rxBytes), int64_t(c.rxDropped), int64_t(c.rxPackets), int64_t(c.txBytes),
                    int64_t(c.txDropped), int64_t(c.txPackets)},
                   false);
    return;
  }
  store.AddStat("rx_bytes_total", int64_t(c.rxBytes), false);
  store.AddStat("rx_packets_total", int64_t(c.rxPackets), false);
  store.AddStat("tx_bytes_total", int64_t(c.txBytes), false);
  store.AddStat("tx_packets_total", int64_t(c.txPackets), false);
  store.AddStat("tx_packets_dropped", int64_t(c.txDropped), false);
  store.AddStat("rx_packets_dropped", int64_t(c.rxDropped), false);
}

// Names at the start of each record of a module list.
void AppendNames(const GnrhxkList& list, size_t record_len, std::vector<std::string>& names) {
  // An empty list adds nothing. Names already in the vector stay, so a caller that reuses it has
  // to clear it first.
  if (list.count <= 0 || list.entries == nullptr) return;
  const char* at = static_cast<const char*>(list.entries);
  // The step is the full size of the module's record, though only the name at its start is read.
  // With a wrong size every name after the first would be taken from the middle of a record.
  for (int32_t i = 0; i < list.count; ++i, at += record_len) {
    // A name that fills its field has no NUL, so the length is capped at the field's size.
    names.emplace_back(at, strnlen(at, GNRHXK_NAME_LEN));
  }
}

}  // namespace

// Accepts 1 to kMaxTargetLen bytes: an id of 47 passes, while an empty one or one of 48 is refused
// with a log line that gives its length and not its text.
bool L3Exporter::IsValidTarget(const std::string& id) {
  if (!id.empty() && id.size() <= kMaxTargetLen) return true;
  AGG_LOG(OZN_ERROR).tag(kErrBadTarget).put("[L3Exporter][%s] Bad target of length %lu", "IsValidTarget",
                                          static_cast<unsigned long>(id.size()));
  return false;
}

// Appends to `names`. A zero status without a list also counts as a failure, and either failure
// gives -1 with nothing appended.
int32_t L3Exporter::FetchGnrInstanceList(std::vector<std::string>& names) {
  GnrhxkList* list = nullptr;
  const int status = GNRHXK_GetInstances(&list);
  if (status != 0 || list == nullptr) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[L3Exporter][%s] Failed to get LR instance list: status %d",
                                         "FetchGnrInstanceList", status);
    return -1;
  }
  AppendNames(*list, sizeof(GnrhxkInstance), names);
  // The names are copies by now, so the list can be released.
  GNRHXK_ReleaseInstances(list);
  return 0;
}

int32_t L3Exporter::FetchGnrLifList(const std::string& instance, std::vector<std::string>& lifs) {
  GnrhxkList* list = nullptr;
  int status = GNRHXK_GetLifs(instance.c_str(), &list);
  // Turned into a failure, so that the return value alone tells callers whether the list was
  // there.
  if (status == 0 && list == nullptr) status = -1;
  if (status != 0) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[L3Exporter][%s] Failed to get Logical Router LIFs for %s: status %d",
                                         "FetchGnrLifList", instance.c_str(), status);
    return status;
  }
  AppendNames(*list, sizeof(GnrhxkLif), lifs);
  GNRHXK_ReleaseLifs(list);
  return 0;
}

// Inverts the listing of instances and their LIFs. Nothing is returned: when the instances cannot
// be listed the map stays as it came, and callers that passed an empty one then find no port in
// it. An instance whose LIFs cannot be listed is passed over and the others are still mapped.
void L3Exporter::GetLifIdToGnrIdMap(LifRouterMap& map) {
  std::vector<std::string> instances;
  const int32_t status = FetchGnrInstanceList(instances);
  if (status != 0) {
    AGG_LOG(OZN_ERROR).tag(kErrService).put("[L3Exporter][%s] failed to get LR list: status %d", "GetLifIdToGnrIdMap",
                                          status);
    return;
  }
  std::vector<std::string> lifs;
  for (const std::string& instance : instances) {
    // FetchGnrLifList appends; without the clear, the LIFs of earlier instances would be mapped to
    // this one.
    lifs.clear();
    if (FetchGnrLifList(instance, lifs) != 0) continue;
    // A LIF listed again under a later instance belongs to that one.
    for (const std::string& lif : lifs) map[lif] = instance;
  }
}

// Unlike the map, this keeps duplicates: a LIF listed under two instances appears twice. An
// instance whose LIFs cannot be listed is left out, and the result is still true.
bool L3Exporter::GetAllLifIds(std::vector<std::string>& lifs) {
  std::vector<std::string> instances;
  if (FetchGnrInstanceList(instances) != 0) return false;
  std::vector<std::string> one;
  for (const std::string& instance : instances) {
    one.clear();
    if (FetchGnrLifList(instance, one) == 0) lifs.insert(lifs.end(), one.begin(), one.end());
  }
  return true;
}

// The minor number matters only when the majors are equal: 2.3 gives false, 2.4 and 3.0 give true.
// The route tables use the same test to choose between text ids and uuids.
bool L3Exporter::SupportsStatsVector() const {
  return mpMajorVersion > kVectorFromMajor || (mpMajorVersion == kVectorFromMajor && mpMinorVersion >= kVectorFromMinor);
}

// Reads one LIF's record and passes its counters to the store, which is dereferenced unchecked, so
// callers test it first. A failure returns a nonzero status and leaves the store untouched.
int32_t L3Exporter::SetGnrLifStats(const std::string& instance, const std::string& lif,
                                   const std::shared_ptr<ITargetStatsStore>& store) const {
  AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] Fetching stats gnr ID %s lif ID %s", "SetGnrLifStats", instance.c_str(),
                        lif.c_str());
  GnrhxkStats* record = nullptr;
  int status = GNRHXK_GetLifStats(instance.c_str(), lif.c_str(), &record);
  if (status == 0 && record == nullptr) status = -1;
  if (status != 0) {
    // Saved before logging, since calls made for the log line may change errno before strerror
    // gets it.
    const int error = errno;
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[L3Exporter][%s] LR port stats collection failed for gnr %s lif %s: %s",
                                         "SetGnrLifStats", instance.c_str(), lif.c_str(), strerror(error));
    return status;
  }
  // The counters are copied out, so the record can be released before they are stored and logged.
  const PortCounters c = PortCountersOf(*record);
  GNRHXK_ReleaseStats(record);
  AddCounters(c, SupportsStatsVector(), *store);
  AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] Stats: RP %llu RB %llu TP %llu TB %llu RD %llu TD %llu", "SetGnrLifStats",
                        static_cast<unsigned long long>(c.rxPackets), static_cast<unsigned long long>(c.rxBytes),
                        static_cast<unsigned long long>(c.txPackets), static_cast<unsigned long long>(c.txBytes),
                        static_cast<unsigned long long>(c.rxDropped), static_cast<unsigned long long>(c.txDropped));
  return 0;
}

// The walk both on-demand forms share; `store_of` gives an entry's store,
// or null to skip it (after its own line).
template <typename List, typename StoreOf>
void L3Exporter::CollectTargets(const char* op, const List& targets, const StoreOf& store_of) {
  // Returning here spares an empty request the walk over all router instances that builds the map.
  if (targets.empty()) {
    AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] targetIdList is empty\n", op);
    return;
  }
  AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] targetIdList size %lu", op, static_cast<unsigned long>(targets.size()));
  LifRouterMap map;
  // One listing serves the whole request, so the calls for instances and LIFs do not grow with the
  // number of targets.
  GetLifIdToGnrIdMap(map);
  for (size_t k = 0; k < targets.size(); ++k) {
    const auto& entry = targets[k];
    // A bad entry costs only itself: the walk goes on with the next one. The null test must come
    // first, as the id is read through the entry.
    if (!entry || !IsValidTarget(entry->targetId)) {
      AGG_LOG(OZN_ERROR).tag(kErrBadTarget).put("[L3Exporter][%s] Bad PullTarget in targetIdList[%d]", op, int(k));
      continue;
    }
    auto store = store_of(*entry, map);
    // map.at throws for an id it lacks. Both callbacks give a store only after InMap has found the
    // id, and a new callback must keep to that.
    if (store) SetGnrLifStats(map.at(entry->targetId), entry->targetId, store);
  }
}

namespace {

// The mapped instance, or a debug line and false.
bool InMap(const char* op, const LifRouterMap& map, const std::string& id) {
  if (map.count(id) != 0) return true;
  AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] Failed to find LR port %s in map", op, id.c_str());
  return false;
}

}  // namespace

void L3Exporter::UpdateOnDemandStatistics(const TargetContextList& targets,
                                          std::shared_ptr<IStatsStoreFactory> factory) {
  const char* op = "UpdateOnDemandStatistics";
  // A port missing from the map yields a null store, which CollectTargets skips. This form asks
  // the factory by target id and the target's own type.
  CollectTargets(op, targets, [&](const TargetContext& t, const LifRouterMap& map) {
    return InMap(op, map, t.targetId) ? factory->GetTargetStatsStore(t.targetId, t.metaData.targetType, "", "")
                                      : nullptr;
  });
}

void L3Exporter::UpdateOnDemandStatistics(const TargetContextNewList& targets,
                                          std::shared_ptr<IStatsStoreFactory> factory) {
  const char* op = "UpdateOnDemandStatistics";
  CollectTargets(op, targets, [&](const TargetContextNew& t, const LifRouterMap& map) {
    // Tested for each target, so one with another statistics type is dropped while the rest of the
    // list is still served.
    if (t.metaData.statType != POLL_STAT_SUMMATION) {
      AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] unexpected target type: %d, LR port:%s", op, t.metaData.statType,
                            t.targetId.c_str());
      // An empty pointer of the full type, because both returns of the lambda must deduce the same
      // type; a bare nullptr would not.
      return std::shared_ptr<ITargetStatsStore>();
    }
    return InMap(op, map, t.targetId) ? factory->GetTargetStatsStore(POLL_STAT_SUMMATION, t.targetId, "")
                                      : nullptr;
  });
}

// Polling has no target list, so it walks instances and their LIFs directly and needs no map.
// Other statistics types end before the module is asked for anything.
void L3Exporter::UpdatePollStatistics(PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) {
  const char* op = "UpdatePollStatistics";
  const bool vector = SupportsStatsVector();
  AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] UpdatePollStatistics statType %d", op, int(type));
  if (type != POLL_STAT_SUMMATION) {
    AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] Unsupported stat type %d expected %d", op, int(type),
                          int(POLL_STAT_SUMMATION));
    return;
  }
  std::vector<std::string> instances;
  if (FetchGnrInstanceList(instances) != 0) return;
  std::vector<std::string> lifs;
  for (const std::string& instance : instances) {
    lifs.clear();
    // One instance that cannot be listed does not stop the poll of the others.
    if (FetchGnrLifList(instance, lifs) != 0) continue;
    for (const std::string& lif : lifs) {
      // The kind of store has to suit what SetGnrLifStats will write to it; both choices rest on
      // SupportsStatsVector. The vector store is asked for by statistics type, the named one by
      // target type.
      auto store = vector ? factory->GetTargetStatsStore(POLL_STAT_SUMMATION, lif, "")
                          : factory->GetTargetStatsStore(lif, kPortTargetType, "", "");
      if (store) SetGnrLifStats(instance, lif, store);
    }
  }
}

}  // namespace ozn::exporter
