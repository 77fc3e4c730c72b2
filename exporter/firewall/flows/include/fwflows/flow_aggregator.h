// The flow aggregator of the flow-analytics export: every poll hands it each
// vNIC filter's kernel flow records. Closed and dropped flows fold into one
// flow per aggregation key until the next export; long-lived active flows
// are taken once per export cycle. Addresses outside the configured private
// ranges are masked before a flow is stored.
//
// One mutex guards every field and each operation holds it for its whole
// run. Lock order: the filter table's lock (held by the poll around
// AddRecords), then this lock, then the Kafka client's queue lock (taken by
// the export while it holds this one). The aggregator never calls out to the
// filter table or the export while it holds its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <memory_resource>
#include <set>
#include <string>
#include <vector>

#include "fwflows/flow_descriptor.h"
#include "lumofw/address.h"
#include "lumofw/locks.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace fwflows {

// What the aggregator reads of a vNIC filter entry.
struct FilterFlowSource {
  std::string vmUuid;   // VM configuration-file form
  uint32_t vnicIndex = 0;
  std::string vifId;
  std::string lspUuid;  // 8-4-4-4-12
};

// Shared pointers ordered by the object they point to: a prefix given twice
// is kept twice.
template <class T>
using PointerSet = std::set<std::shared_ptr<T>, std::owner_less<std::shared_ptr<T>>>;

// Nodes of the aggregator's own tables come from its node pool.
using FlowTable = std::pmr::map<uint64_t, std::shared_ptr<CDFWFlowDescriptor>>;
// Application id to (port-map protocol type to ports).
using AppIdPortMap = std::map<uint32_t, std::map<int, std::list<uint32_t>>>;

constexpr uint32_t kAggregationOn = 0x80000000u;
constexpr uint32_t kKeySrcIp = 0x100, kKeyDstIp = 0x200, kKeyProtocol = 0x800, kKeySrcPort = 0x1000,
                   kKeyDstPort = 0x2000, kKeyDirection = 0x4000, kKeyRule = 0x8000, kKeyContext = 0x20000;
// Aggregation on, every named field but the source port.
constexpr uint32_t kDefaultAggregationMask = 0x8002eb00u;

constexpr uint32_t kDefaultMaxActiveFlows = 25000;
constexpr uint32_t kDefaultMaxAggregatedFlows = 50000;
constexpr uint16_t kDefaultExportMinutes = 10;
constexpr size_t kUuidCacheBound = 8192;

// The aggregator's state that the export, the dumps and the flow listing
// work on; handed out under the aggregator's lock only.
struct FlowExportState {
  FlowTable& activeFlows;
  FlowTable& aggregatedFlows;
  const AppIdPortMap& appIdPortMap;
  bool enabled;
  bool l7AttributeExport;
  uint8_t& dumpPending;
  uint8_t& dumpJson;
  std::string& dumpPath;
  uint8_t& noPrivateIpPending;
  std::string& noPrivateIpSrc;
  std::string& noPrivateIpDst;
};

// Where the aggregator reaches its neighbours; each may be left empty.
struct FlowAggregatorHooks {
  // Exports and empties both tables; runs without the aggregator's lock and
  // takes it itself (through WithExportState). Called on a mask change.
  std::function<bool()> exportFlows;
  // Sets the L7 copy mode on every vNIC filter (the filter table's own lock).
  std::function<void(uint8_t mode)> setFilterCopyMode;
  // The export manager's copy of the export interval, in minutes.
  std::function<void(uint16_t minutes)> exportIntervalChanged;
  // Seconds since 1970; the system clock when empty.
  std::function<uint64_t()> now;
};

}  // namespace fwflows

class CDFWFlowAggregator {
 public:
  using PaceHostConfigMsg = talvor::ozn::velkdb::PaceHostConfigMsg;

  explicit CDFWFlowAggregator(fwflows::FlowAggregatorHooks hooks = {});
  ~CDFWFlowAggregator();
  CDFWFlowAggregator(const CDFWFlowAggregator&) = delete;
  CDFWFlowAggregator& operator=(const CDFWFlowAggregator&) = delete;

  int Configure(const PaceHostConfigMsg& config);
  // `records` holds `bytes` bytes with `count` records back to back; a
  // record that does not fit in what is left ends the call.
  void AddRecords(const uint8_t* records, size_t bytes, uint32_t count, const fwflows::FilterFlowSource& filter);
  void SetAggregationMask(uint32_t mask);
  uint32_t GetAggregationMask();
  bool BeginExport();
  bool EndExport();
  void SetL7CopyMode(bool mode);
  void RefreshL7CopyMode();

  void AddPrivateIPv4(uint32_t networkOrder, uint8_t prefixLength);
  void AddPrivateIPv6Prefix(const uint8_t address[16], uint8_t prefixLength);
  void AddPrivateIPv6(const uint8_t address[16]);
  void ClearPrivateAddresses();
  bool IsPrivateIPv4(uint32_t networkOrder, bool* broadcast);
  bool IsPrivateIPv6(const uint8_t address[16]);
  static void MaskIPv4(fwflows::FlowAddress& address);
  static void MaskIPv6(fwflows::FlowAddress& address);
  bool IsAppPortMismatch(uint32_t appId, uint8_t ipProtocol, uint16_t port);
  std::string NormalizeVmUuid(const std::string& text);
  talvor::ozn::UuidMsg NormalizeLspUuid(const std::string& text);
  static uint64_t ComputeFlowKey(uint32_t mask, CDFWFlowDescriptor& flow);

  // Runs `work` under the lock on the tables and the export settings.
  template <class Work>
  auto WithExportState(Work&& work) {
    Locks::ScopedLock hold(lock);
    fwflows::FlowExportState state{activeFlows,   aggregatedFlows, appIdPortMap,       enabledFlag != 0,
                                   l7AttributeExport.load() != 0, dumpPending,     dumpJson,           dumpPath,
                                   noPrivateIpPending, noPrivateIpSrc, noPrivateIpDst};
    return work(state);
  }

  // Settings, read under the lock.
  struct Settings {
    uint32_t maxAggregatedFlows, maxActiveFlows;
    uint16_t exportInterval, longLivedInterval;
    uint8_t enabled, l7AttributeExport, l7CopyMode, collectActive;
  };
  Settings GetSettings();
  // The text form of the four private address sets, in set order.
  struct AddressTexts {
    std::vector<std::string> v4Cidr, v4Ip, v6Cidr, v6Ip;
  };
  AddressTexts GetAddressTexts();

  // Written by the command interface without the lock.
  std::atomic<uint8_t> l7AttributeExport{1};

 private:
  bool PrepareDescriptor(const std::shared_ptr<CDFWFlowDescriptor>& flow);
  bool PrepareLocked(CDFWFlowDescriptor& flow);
  bool IsPrivateIPv4Locked(uint32_t networkOrder, bool* broadcast) const;
  bool IsPrivateIPv6Locked(const uint8_t address[16]) const;
  bool IsAppPortMismatchLocked(uint32_t appId, uint8_t ipProtocol, uint16_t port) const;
  std::string NormalizeVmUuidLocked(const std::string& text);
  talvor::ozn::UuidMsg NormalizeLspUuidLocked(const std::string& text);
  void AddPrivateIPv4Locked(uint32_t networkOrder, uint8_t prefixLength);
  void AddPrivateIPv6PrefixLocked(const uint8_t address[16], uint8_t prefixLength);
  void AddPrivateIPv6Locked(const uint8_t address[16]);
  void ClearPrivateAddressesLocked();
  void ConfigurePrefixes(const PaceHostConfigMsg& config);
  void ConfigureAppPorts(const PaceHostConfigMsg& config);
  void Classify(CDFWFlowDescriptor& flow);
  struct IntakeCounts;
  void TakeRecord(const fwflows::KernelFlowRecord& record, size_t recordBytes, const std::string& vmUuid,
                  const talvor::ozn::UuidMsg& lspUuid, const fwflows::FilterFlowSource& filter, IntakeCounts& counts);
  void TakeActive(const std::shared_ptr<CDFWFlowDescriptor>& flow, const fwflows::KernelFlowRecord& record,
                  IntakeCounts& counts);
  void TakeClosed(const std::shared_ptr<CDFWFlowDescriptor>& flow, IntakeCounts& counts);
  uint64_t Now() const;
  fwflows::FlowFillContext FillContext() const;

  fwflows::PointerSet<LumoFirewall::CLumoFWAddressIPv4CIDR> v4Cidr;
  fwflows::PointerSet<LumoFirewall::CLumoFWAddressIPv4> v4Ip;
  fwflows::PointerSet<LumoFirewall::CLumoFWAddressIPv6CIDR> v6Cidr;
  fwflows::PointerSet<LumoFirewall::CLumoFWAddressIPv6> v6Ip;
  uint32_t maxAggregatedFlows = 0;
  uint32_t maxActiveFlows = 0;
  uint16_t exportInterval = 0;
  uint16_t longLivedInterval = 0;
  // Keeps the tables' nodes together, away from the flows they point to: a
  // lookup in a pass of 100k flows walks a few megabytes instead of the
  // whole heap. Used under the lock only.
  std::pmr::unsynchronized_pool_resource tableNodes;
  fwflows::FlowTable activeFlows{&tableNodes};
  fwflows::FlowTable aggregatedFlows{&tableNodes};
  uint32_t aggregationBitMask = 0;
  uint8_t collectActiveFlag = 0;
  uint8_t enabledFlag = 0;
  std::atomic<uint8_t> l7CopyMode{1};
  uint8_t dumpPending = 0;
  uint8_t dumpJson = 0;
  std::string dumpPath;
  Locks::Mutex lock;
  std::map<std::string, std::string> vmUuidCache;
  std::map<std::string, talvor::ozn::UuidMsg> lspUuidCache;
  fwflows::AppIdPortMap appIdPortMap;
  uint8_t noPrivateIpPending = 0;
  std::string noPrivateIpSrc;
  std::string noPrivateIpDst;
  fwflows::FlowAggregatorHooks hooks_;
};
