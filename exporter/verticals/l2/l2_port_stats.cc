// Logical-port statistics, 16 ports a batch over one shared buffer: traffic
// counters from the port-control device, drop counters from switch
// security, MAC-learning counters from the switch device per port.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/l2/l2_exporter.h"
#include "hxkuser/hxku.h"

namespace ozn::exporter {

using namespace l2;

namespace {

constexpr int32_t kPortStatType = 1;
constexpr const char* kDefaultTargetType = "LogicalPort";

// Counter numbers of the vector form, 1 to 25.
enum Counter : size_t {
  // Names without a value continue from the one before, so kRxPacketsTotal is 6 and kMacsLearned
  // 25. Numbers 2 and 8 have no name and are not set, so they stay 0 in the vector.
  kRxBytesNonUnicast = 1,
  kRxBytesTotal = 3,
  kRxPacketsNonUnicast,
  kRxDropped,
  kRxPacketsTotal,
  kTxBytesNonUnicast,
  kTxBytesTotal = 9,
  kTxPacketsNonUnicast,
  kTxDropped,
  kTxPacketsTotal,
  // From here to kSpoofNonIp the order must match the `named` table in UpdateSwSecStats, which
  // computes the number from the table index.
  kBpdu,
  kDhcpServerV4,
  kDhcpServerV6,
  kDhcpClientV4,
  kDhcpClientV6,
  kSpoofV4,
  kSpoofV6,
  kSpoofArp,
  kSpoofNd,
  kSpoofNonIp,
  kMacDropped,
  kMacAllowed,
  kMacsLearned,
};

// The first source to report on a port creates its vector with all 25 counters at 0, and later
// sources fill in their own. A port that no source reports on gets no entry and so no vector.
std::vector<int64_t>& Entry(LportStatsMap& stats, const std::string& port) {
  auto& values = stats[port];
  if (values.empty()) values.assign(kLportCounters, 0);
  return values;
}
// Counter numbers start at 1 and vector indexes at 0: number 13 is stored at index 12. A number of
// 0 would wrap around and write out of bounds.
void Set(std::vector<int64_t>& values, size_t number, uint64_t value) { values[number - 1] = int64_t(value); }

// Returns a reference either into `info` or to the static default, so the result must not be kept
// longer than `info`.
const std::string& TargetTypeOrDefault(const LogicalPortInfo& info) {
  static const std::string kDefault = kDefaultTargetType;
  return info.targetType.empty() ? kDefault : info.targetType;
}

void FillRecordIds(PortStatsRecord& r, const std::string& port, const std::string& switchId) {
  // Wiping the whole record first removes the status and counters of the batch before. It also
  // supplies the terminators, because strncpy writes at most one byte less than each field and
  // adds none when an id fills that space; longer ids are cut.
  r = PortStatsRecord{};
  std::strncpy(r.zvpId, port.c_str(), kPortIdLen - 1);
  std::strncpy(r.marrowId, switchId.c_str(), kSwitchIdLen - 1);
}

}  // namespace

bool L2Exporter::SupportsStatsVector() const {
  // Versions 2.4, 2.10 and 3.0 qualify; 2.3 and 1.9 do not. The answer selects between one vector
  // of numbered counters and separately named statistics.
  return mpMajorVersion > 2 || (mpMajorVersion == 2 && mpMinorVersion >= 4);
}

std::shared_ptr<ITargetStatsStore> L2Exporter::PortStore(const std::string& port, const LogicalPortInfo& info,
                                                         IStatsStoreFactory& factory, bool vector) {
  // The vector store is found by stat type and port alone; only the named form uses the target
  // type, with a default where the port has none.
  return vector ? factory.GetTargetStatsStore(kPortStatType, port, "")
                : factory.GetTargetStatsStore(port, TargetTypeOrDefault(info), "", "");
}

void L2Exporter::UpdatePollStatistics(PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) {
  AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] L2 exporter: UpdatePollStatistics statType %d", "UpdatePollStatistics",
                         int(type));
  if (type != POLL_STAT_SUMMATION) {
    AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Unsupported stat type %d expected %d", "UpdatePollStatistics", int(type),
                           int(POLL_STAT_SUMMATION));
    return;
  }
  LportStatusMap map;
  // Switch ids are requested because the records and the MAC-learning requests carry them. If the
  // listing fails, nothing is written for this poll.
  if (GetMarrowLogicalPortMap(&map, true)) UpdateStatistics(map, std::move(factory));
}

void L2Exporter::UpdateOnDemandStatistics(const TargetContextList& targets,
                                          std::shared_ptr<IStatsStoreFactory> factory) {
  if (targets.empty()) {
    AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] targetIdList is empty", "UpdateOnDemandStatistics");
    return;
  }
  AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] targetIdList size %lu", "UpdateOnDemandStatistics", targets.size());
  LportStatusMap full, asked;
  if (!GetMarrowLogicalPortMap(&full, true)) return;
  for (const auto& t : targets) {
    if (!t || !IsValidTarget(t->targetId)) {
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA12002")
          .put("[L2Exporter][%s] Bad PullTarget in targetIdList %s", "UpdateOnDemandStatistics",
               t ? t->targetId.c_str() : "");
      continue;
    }
    // Indexing creates an empty entry for a port that the filtered listing lacks, so it is still
    // queried, with an empty switch id. A target named twice is queried once, under the target
    // type given last.
    LogicalPortInfo& info = full[t->targetId];
    info.targetType = t->metaData.targetType;
    asked[t->targetId] = info;
  }
  UpdateStatistics(asked, std::move(factory));
}

void L2Exporter::UpdateOnDemandStatistics(const TargetContextNewList& targets,
                                          std::shared_ptr<IStatsStoreFactory> factory) {
  if (targets.empty()) {
    AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] targetIdList is empty", "UpdateOnDemandStatistics");
    return;
  }
  AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] targetIdListNew size %lu", "UpdateOnDemandStatistics", targets.size());
  LportStatusMap full, asked;
  if (!GetMarrowLogicalPortMap(&full, true)) return;
  for (const auto& t : targets) {
    if (!t) continue;
    if (t->metaData.statType != kPortStatType) {
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA12002")
          .put("[L2Exporter][%s] Bad stat type: %d, lport: %s", "UpdateOnDemandStatistics", t->metaData.statType,
               t->targetId.c_str());
      continue;
    }
    // As in the other overload, a port missing from the listing is still asked for with an empty
    // switch id, and duplicates collapse into one entry.
    asked[t->targetId] = full[t->targetId];
  }
  UpdateStatistics(asked, std::move(factory));
}

void L2Exporter::UpdateStatistics(const LportStatusMap& map, std::shared_ptr<IStatsStoreFactory> factory) {
  AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] L2 exporter: Update statistics numtargets %lu", "UpdateStatistics",
                         map.size());
  if (map.empty()) return;
  // The batches of two requests would otherwise overwrite each other's records in statsBuffer.
  // This lock is separate from `mutex`, so store updates can be applied while the devices are
  // read.
  std::lock_guard<std::mutex> serial(statsMutex);
  size_t index = 0;
  for (auto first = map.begin(); first != map.end();) {
    uint32_t count = 0;
    // Slot k holds the k-th port counted from `first`. The Update calls below walk the same
    // unchanged map from the same iterator, and that alone ties a record to its port. With a batch
    // of 16, 40 ports go out as 16, 16 and 8.
    for (auto it = first; it != map.end() && count < kBatch; ++it, ++count) {
      FillRecordIds(statsBuffer[count], it->first, it->second.switchId);
    }
    AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Getting stats for %u ports, idx %lu", "UpdateStatistics", count, index);
    // New for each batch, so a port's vector is sent once and not again with later batches.
    LportStatsMap stats;
    // The order matters: the MAC-learning step checks the record status left by the steps before
    // it, and UpdatePortStatistics must come last because it sends what all three gathered. A step
    // that fails returns early and the others still run.
    UpdateKCPStats(first, count, *factory, &stats);
    UpdateSwSecStats(first, count, *factory, &stats);
    UpdateMacLearningStats(first, count, *factory, &stats);
    UpdatePortStatistics(stats, *factory);
    std::advance(first, count);
    index += count;
  }
  AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Done with %lu stats", "UpdateStatistics", index);
}

// Queries the whole batch with one ioctl on statsBuffer, then writes the traffic counters either
// to `stats` in the vector form or directly to each port's store in the named form.
void L2Exporter::UpdateKCPStats(LportEntry first, uint32_t count, IStatsStoreFactory& factory, LportStatsMap* stats) {
  if (stats == nullptr) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12002")
        .put("[L2Exporter][%s] Should provide lport stats map", "UpdateKCPStats");
    return;
  }
  const int fd = hxku_open(kPortControlDevice, O_RDWR);
  if (fd < 0) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12103")
        .put("[L2Exporter][%s] Failed to open chardev: %s", "UpdateKCPStats", std::strerror(errno));
    return;
  }
  bool connected = false;
  // Not fatal: `connected` stays false, so an unknown controller state is reported on the ports in
  // the same way as a lost connection.
  if (!GetControllerStatus(connected)) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12003")
        .put("[L2Exporter][%s] Failed to get controller status", "UpdateKCPStats");
  }
  // The size passed is that of the full buffer, whatever `count` is; `count` tells how many
  // records at its start are in use.
  PortControlArg arg{count, uint32_t(kBatch * sizeof(PortStatsRecord)),
                     reinterpret_cast<uintptr_t>(statsBuffer.data())};
  if (hxku_ioctl(fd, kCmdPortStats, &arg) < 0) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12104")
        .put("[L2Exporter][%s] ioctl error status: %s", "UpdateKCPStats", std::strerror(errno));
    hxku_close(fd);
    return;
  }
  AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Got zvport stats for %u ports", "UpdateKCPStats", count);
  const bool vector = SupportsStatsVector();
  auto entry = first;
  for (uint32_t k = 0; k < count; ++k, ++entry) {
    const PortStatsRecord& r = statsBuffer[k];
    const std::string& port = entry->first;
    AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Running for port %u %s", "UpdateKCPStats", k, port.c_str());
    AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Filling stats for targetId: %s", "UpdateKCPStats", port.c_str());
    // Fetched in the vector form too, because the control-down error below is added through the
    // store even when the counters go to `stats`.
    auto store = PortStore(port, entry->second, factory, vector);
    if (!store) {
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA12002")
          .put("[L2Exporter][%s] targetId %s Got null statistics store ptr", "UpdateKCPStats", port.c_str());
      continue;
    }
    // A bad status costs the port only its traffic counters; the control connection check after
    // this block still applies to it.
    if (r.status != 0) {
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA12104")
          .put("[L2Exporter][%s] ioctl returned status 0x%x for LPID %s\n", "UpdateKCPStats", r.status, port.c_str());
    } else {
      auto w = [&r](unsigned k) { return PortControlWord(r, k); };
      // Totals repeat the partial sums and add to them. With words 1, 3 and 5 at 100, 20 and 5,
      // v[0] is 25 and v[1] is 125. Packet totals include the drops: words 0, 2, 4, 12 and 14 at
      // 10, 2, 1, 3 and 0 give v[2] = 3, v[3] = 3 and v[4] = 16. The second row does the same for
      // transmit.
      const uint64_t v[] = {
          w(3) + w(5),  w(1) + w(3) + w(5),  w(2) + w(4),  w(12) + w(14), w(0) + w(2) + w(4) + w(12) + w(14),
          w(9) + w(11), w(7) + w(9) + w(11), w(8) + w(10), w(13) + w(15), w(6) + w(8) + w(10) + w(13) + w(15)};
      if (vector) {
        auto& values = Entry(*stats, port);
        // Runs parallel to `v`: numbers[i] says where v[i] goes, so both must change together. The
        // named form below picks from `v` by index and depends on the same order.
        const size_t numbers[] = {kRxBytesNonUnicast, kRxBytesTotal, kRxPacketsNonUnicast, kRxDropped, kRxPacketsTotal,
                                  kTxBytesNonUnicast, kTxBytesTotal, kTxPacketsNonUnicast, kTxDropped, kTxPacketsTotal};
        for (size_t i = 0; i < std::size(numbers); ++i) Set(values, numbers[i], v[i]);
      } else {
        store->AddStat("rx_bytes_total", int64_t(v[1]), false);
        store->AddStat("rx_bytes_mcast_or_bcast", int64_t(v[0]), false);
        store->AddStat("rx_packets_total", int64_t(v[4]), false);
        store->AddStat("rx_packets_mcast_or_bcast", int64_t(v[2]), false);
        store->AddStat("rx_packets_dropped", int64_t(v[3]), false);
        store->AddStat("tx_bytes_total", int64_t(v[6]), false);
        store->AddStat("tx_bytes_mcast_or_bcast", int64_t(v[5]), false);
        store->AddStat("tx_packets_total", int64_t(v[9]), false);
        store->AddStat("tx_packets_mcast_or_bcast", int64_t(v[7]), false);
        store->AddStat("tx_packets_dropped", int64_t(v[8]), false);
      }
    }
    if (!connected) {
      AGG_LOG(OZN_WARNING).put("[L2Exporter][%s] Control connection for %s is down", "UpdateKCPStats", port.c_str());
      // Added next to any counters, not in place of them, so a port can carry both values and this
      // error.
      store->AddError(kControlDownError);
    }
  }
  if (hxku_close(fd) != 0) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12002")
        .put("[L2Exporter][%s] Error closing chardev status %s", "UpdateKCPStats", std::strerror(errno));
  }
}

// Works on the same records as UpdateKCPStats, but through the switch security module, and takes
// the whole batch in one call. If that call fails, no port of the batch gets drop counters from
// here.
void L2Exporter::UpdateSwSecStats(LportEntry first, uint32_t count, IStatsStoreFactory& factory, LportStatsMap* stats) {
  if (stats == nullptr) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12002")
        .put("[L2Exporter][%s] Should provide lport stats map", "UpdateSwSecStats");
    return;
  }
  const char* why = "";
  if (const HXK_ReturnStatus rc = GetSwSecExportStats(statsBuffer.data(), count, &why); rc != 0) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12003")
        .put("[L2Exporter][%s] Failed to get Switch security stats, err = %s (%d)", "UpdateSwSecStats",
             why != nullptr ? why : "", int(rc));
    return;
  }
  const bool vector = SupportsStatsVector();
  auto entry = first;
  for (uint32_t k = 0; k < count; ++k, ++entry) {
    const PortStatsRecord& r = statsBuffer[k];
    const std::string& port = entry->first;
    AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Filling stats for targetId: %s\n", "UpdateSwSecStats", port.c_str());
    // Judged per record, so one bad port does not cost the others their counters.
    if (r.status != 0) {
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA12003")
          .put("[L2Exporter][%s] Failed to get stats for port %s, status 0x%x", "UpdateSwSecStats", port.c_str(),
               r.status);
      continue;
    }
    const SwSecStats s = r.swSecStats;
    // One table serves both forms: the names go to the store, while the position gives the counter
    // number. Entry 5, packets_dropped_by_spoof_guard_ipv4, becomes 13 + 5 = 18, which is
    // kSpoofV4. Inserting or moving a row shifts the numbers after it.
    const std::pair<const char*, uint64_t> named[] = {
        {"packets_dropped_by_bpdu_filter", s.bpduFilterDropCnt},
        {"packets_dropped_by_dhcp_server_block_ipv4", s.dhcpServerBlockIpv4DropCnt},
        {"packets_dropped_by_dhcp_server_block_ipv6", s.dhcpServerBlockIpv6DropCnt},
        {"packets_dropped_by_dhcp_client_block_ipv4", s.dhcpClientBlockIpv4DropCnt},
        {"packets_dropped_by_dhcp_client_block_ipv6", s.dhcpClientBlockIpv6DropCnt},
        {"packets_dropped_by_spoof_guard_ipv4", s.spoofGuardIpv4DropCnt},
        {"packets_dropped_by_spoof_guard_ipv6", s.spoofGuardIpv6DropCnt},
        {"packets_dropped_by_spoof_guard_arp", s.spoofGuardArpDropCnt},
        {"packets_dropped_by_spoof_guard_nd", s.spoofGuardNdDropCnt},
        {"packets_dropped_by_spoof_guard_non_ip", s.spoofGuardNonIpDropCnt},
    };
    if (vector) {
      // Counters 13 to 22 in the order above.
      auto& values = Entry(*stats, port);
      for (size_t i = 0; i < std::size(named); ++i) Set(values, kBpdu + i, named[i].second);
      // No store is needed here in the vector form, since UpdatePortStatistics looks it up when it
      // sends the vector.
      continue;
    }
    auto store = PortStore(port, entry->second, factory, false);
    if (!store) {
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA12003")
          .put("[L2Exporter][%s] targetId %s Got null statistics store ptr", "UpdateSwSecStats", port.c_str());
      continue;
    }
    for (const auto& [name, value] : named) store->AddStat(name, int64_t(value), false);
  }
}

// Unlike the two steps before it, this one asks the switch device once per port and keeps request
// and reply in local variables, leaving statsBuffer unwritten.
void L2Exporter::UpdateMacLearningStats(LportEntry first, uint32_t count, IStatsStoreFactory& factory,
                                        LportStatsMap* stats) {
  if (stats == nullptr) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12002")
        .put("[L2Exporter][%s] Should provide lport stats map", "UpdateMacLearningStats");
    return;
  }
  const int fd = hxku_open(kSwitchDevice, O_RDONLY);
  if (fd < 0) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12104")
        .put("[L2Exporter][%s] Failed to open chardev: %s", "UpdateMacLearningStats", std::strerror(errno));
    return;
  }
  const bool vector = SupportsStatsVector();
  auto entry = first;
  for (uint32_t k = 0; k < count; ++k, ++entry) {
    const std::string& port = entry->first;
    // Zeroed so that both ids end in a terminator after the bounded copies below.
    SwitchPortRequest request{};
    std::strncpy(request.switchId, entry->second.switchId.c_str(), kSwitchIdLen - 1);
    std::strncpy(request.portId, port.c_str(), kPortIdLen - 1);
    MacLearningStatsReply reply{};
    SwitchIoctlArg arg{sizeof request, sizeof reply, reinterpret_cast<uintptr_t>(&request),
                       reinterpret_cast<uintptr_t>(&reply)};
    // A failed ioctl ends the step for the rest of the batch, not just for this port. Ports
    // already handled keep their values; in the vector form, later ones that have an entry from
    // another source show 0 for counters 23 to 25.
    if (hxku_ioctl(fd, kCmdMacLearningStats, &arg) < 0) {
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA12104")
          .put("[L2Exporter][%s] ioctl error for %s: %s", "UpdateMacLearningStats", port.c_str(), std::strerror(errno));
      hxku_close(fd);
      return;
    }
    // This is the status the earlier steps left in the port's record, as the ioctl above is given
    // only the local request and reply. A port marked bad there gets no MAC-learning counters,
    // even though its reply has arrived.
    if (statsBuffer[k].status != 0) {
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA12104")
          .put("[L2Exporter][%s] statsRequestBuf status 0x%x for LPID %s", "UpdateMacLearningStats",
               statsBuffer[k].status, port.c_str());
      continue;
    }
    if (vector) {
      auto& values = Entry(*stats, port);
      Set(values, kMacDropped, reply.dropped);
      Set(values, kMacAllowed, reply.allowed);
      Set(values, kMacsLearned, reply.macsLearned);
      continue;
    }
    auto store = PortStore(port, entry->second, factory, false);
    if (!store) {
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA12002")
          .put("[L2Exporter][%s] targetId %s Got null statistics store ptr", "UpdateMacLearningStats", port.c_str());
      continue;
    }
    store->AddStat("packets_allowed_by_mac_learning", int64_t(reply.allowed), false);
    store->AddStat("packets_dropped_by_mac_learning", int64_t(reply.dropped), false);
    store->AddStat("number_of_macs_learned", int64_t(reply.macsLearned), false);
  }
  if (hxku_close(fd) != 0) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12002")
        .put("[L2Exporter][%s] Error closing chardev status: %s", "UpdateMacLearningStats", std::strerror(errno));
  }
}

void L2Exporter::UpdatePortStatistics(const LportStatsMap& stats, IStatsStoreFactory& factory) {
  AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] L2 exporter: Update port statistics numtargets %lu", "UpdatePortStatistics",
                         stats.size());
  // In the named form each step has already written to the stores itself, so there is nothing left
  // to send.
  if (stats.empty() || !SupportsStatsVector()) return;
  for (const auto& [port, values] : stats) {
    auto store = factory.GetTargetStatsStore(kPortStatType, port, "");
    if (!store) continue;
    AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] L2 exporter: UpdatePortStatistics %s\n", "UpdatePortStatistics",
                           port.c_str());
    // Logs five counters a row, the last row being 21 to 25. The reads stay in bounds because
    // Entry gives every vector kLportCounters values and that count is a multiple of five.
    for (size_t first = 0; first < kLportCounters; first += 5) {
      AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] %lu-%lu, %lu-%lu, %lu-%lu, %lu-%lu, %lu-%lu\n", "UpdatePortStatistics",
                             first + 1, values[first], first + 2, values[first + 1], first + 3, values[first + 2],
                             first + 4, values[first + 3], first + 5, values[first + 4]);
    }
    // Sends all 25 counters in one call, including those no source filled in, so a 0 can also mean
    // that the counter was not read.
    store->AddStats(values, false);
  }
}

}  // namespace ozn::exporter
