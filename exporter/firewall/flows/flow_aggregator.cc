// The aggregator's small operations: export cycle flags, mask, copy mode,
// the application-port check and the UUID caches.
#include <cstring>
#include <ctime>

#include "exporter/aggsvc/base/agg_log.h"
#include "fwflows/flow_aggregator.h"
#include "lumofw/util.h"

CDFWFlowAggregator::CDFWFlowAggregator(fwflows::FlowAggregatorHooks hooks) : hooks_(std::move(hooks)) {}

CDFWFlowAggregator::~CDFWFlowAggregator() = default;

// Unix time in seconds unless a hook supplies the clock, which lets a caller fix the time that
// flow ages and open-ended stop times depend on.
uint64_t CDFWFlowAggregator::Now() const {
  return hooks_.now ? hooks_.now() : static_cast<uint64_t>(std::time(nullptr));
}

// The callback captures this aggregator and calls the variant that takes no lock. It must
// therefore run while the lock is held and must not outlive the aggregator; PrepareLocked uses it
// within a single call.
fwflows::FlowFillContext CDFWFlowAggregator::FillContext() const {
  fwflows::FlowFillContext context;
  context.appPortMismatch = [this](uint32_t appId, uint8_t ipProtocol, uint16_t port) {
    return IsAppPortMismatchLocked(appId, ipProtocol, port);
  };
  context.now = Now();
  return context;
}

// Opens the window in which TakeRecord accepts active records. With collection off and no dump
// pending the flag stays as it was, and the result is true in either case, so it does not tell the
// caller whether the window opened.
bool CDFWFlowAggregator::BeginExport() {
  Locks::ScopedLock hold(lock);
  if (enabledFlag || dumpPending) collectActiveFlag = 1;
  return true;
}

bool CDFWFlowAggregator::EndExport() {
  Locks::ScopedLock hold(lock);
  collectActiveFlag = 0;
  return true;
}

uint32_t CDFWFlowAggregator::GetAggregationMask() {
  Locks::ScopedLock hold(lock);
  return aggregationBitMask;
}

void CDFWFlowAggregator::SetAggregationMask(uint32_t mask) {
  {
    Locks::ScopedLock hold(lock);
    // Setting the same mask again returns here, so it causes no flush.
    if (aggregationBitMask == mask) return;
    AGG_LOG(ozn::OZN_INFO).put("telvane:aggregation config changed from 0x%x to 0x%x.", aggregationBitMask, mask);
  }
  // The export takes the lock itself; flows keyed under the old mask leave
  // before the new one applies.
  if (hooks_.exportFlows) hooks_.exportFlows();
  AGG_LOG(ozn::OZN_INFO).put("telvane:Flushed existing data.");
  Locks::ScopedLock hold(lock);
  aggregationBitMask = mask;
}

// Stores the mode first, then pushes it, since RefreshL7CopyMode reads the stored value. The
// refresh can also be called alone to hand the current mode to the filters again.
void CDFWFlowAggregator::SetL7CopyMode(bool mode) {
  l7CopyMode = mode ? 1 : 0;
  RefreshL7CopyMode();
}

void CDFWFlowAggregator::RefreshL7CopyMode() {
  const uint8_t mode = l7CopyMode.load();
  AGG_LOG(ozn::OZN_DEBUG).put("telvane:Refreshing L7 copy mode: %d", int(mode));
  if (hooks_.setFilterCopyMode) hooks_.setFilterCopyMode(mode);
}

CDFWFlowAggregator::Settings CDFWFlowAggregator::GetSettings() {
  Locks::ScopedLock hold(lock);
  // The initialiser is positional, so its order must follow the fields of Settings. Reading under
  // the lock keeps the values of one Configure call together.
  return Settings{maxAggregatedFlows, maxActiveFlows,    exportInterval,   longLivedInterval,
                  enabledFlag,        l7AttributeExport.load(), l7CopyMode.load(), collectActiveFlag};
}

namespace {

template <class Set>
std::vector<std::string> TextsOf(const Set& set) {
  std::vector<std::string> texts;
  texts.reserve(set.size());
  for (const auto& address : set) texts.push_back(address->toString());
  return texts;
}

}  // namespace

// One lock covers all four lists, so a reader cannot see the state between Configure clearing the
// ranges and filling them again.
CDFWFlowAggregator::AddressTexts CDFWFlowAggregator::GetAddressTexts() {
  Locks::ScopedLock hold(lock);
  return AddressTexts{TextsOf(v4Cidr), TextsOf(v4Ip), TextsOf(v6Cidr), TextsOf(v6Ip)};
}

// Overwrites the four IPv4 bytes with ones and leaves the family alone. Masked addresses become
// equal, so flows that differ only in a masked address can share one key.
void CDFWFlowAggregator::MaskIPv4(fwflows::FlowAddress& address) { std::memset(address.bytes, 0xff, 4); }

// Yields ff00::, the IPv6 counterpart of the IPv4 marker. The tail is zeroed because the key
// covers the whole address.
void CDFWFlowAggregator::MaskIPv6(fwflows::FlowAddress& address) {
  std::memset(address.bytes, 0, sizeof address.bytes);
  address.bytes[0] = 0xff;
}

bool CDFWFlowAggregator::IsAppPortMismatch(uint32_t appId, uint8_t ipProtocol, uint16_t port) {
  Locks::ScopedLock hold(lock);
  return IsAppPortMismatchLocked(appId, ipProtocol, port);
}

// Reports a mismatch only when ports are known for the application; an unknown application or an
// empty list gives false. The caller holds the lock.
bool CDFWFlowAggregator::IsAppPortMismatchLocked(uint32_t appId, uint8_t ipProtocol, uint16_t port) const {
  enum : int { kAny = 1, kTcp = 2, kUdp = 3, kSctp = 4 };
  const int type = ipProtocol == fwflows::kIpTcp    ? kTcp
                   : ipProtocol == fwflows::kIpUdp  ? kUdp
                   : ipProtocol == fwflows::kIpSctp ? kSctp
                                                    : 0;
  const auto app = appIdPortMap.find(appId);
  if (app == appIdPortMap.end()) return false;
  auto ports = app->second.find(type);
  // The list for any protocol is a fallback, not an addition. With TCP {443} and any {80}, TCP
  // port 80 is a mismatch because only the TCP list is read, while UDP port 80 matches through the
  // fallback.
  if (ports == app->second.end()) ports = app->second.find(kAny);
  if (ports == app->second.end() || ports->second.empty()) return false;
  for (uint32_t p : ports->second) {
    if (p == port) return false;
  }
  return true;
}

std::string CDFWFlowAggregator::NormalizeVmUuid(const std::string& text) {
  Locks::ScopedLock hold(lock);
  return NormalizeVmUuidLocked(text);
}

std::string CDFWFlowAggregator::NormalizeVmUuidLocked(const std::string& text) {
  // The whole cache is dropped once it has outgrown the bound, so it can hold one entry more than
  // the bound until the next call.
  if (vmUuidCache.size() > fwflows::kUuidCacheBound) vmUuidCache.clear();
  const auto found = vmUuidCache.find(text);
  if (found != vmUuidCache.end()) return found->second;
  uint8_t uuid[16];
  char normal[40];
  // Text that cannot be parsed is returned unchanged. That result is cached too, so the warning is
  // not repeated for the same text while the entry lasts.
  std::string value = text;
  if (gcxfstr2uuid(uuid, text.c_str()) && uuid2normalstr(uuid, normal, sizeof normal)) {
    value = normal;
  } else {
    AGG_LOG(ozn::OZN_WARNING).put("Failed to normalize VM UUID: %s", text.c_str());
  }
  vmUuidCache.emplace(text, value);
  return value;
}

talvor::ozn::UuidMsg CDFWFlowAggregator::NormalizeLspUuid(const std::string& text) {
  Locks::ScopedLock hold(lock);
  return NormalizeLspUuidLocked(text);
}

talvor::ozn::UuidMsg CDFWFlowAggregator::NormalizeLspUuidLocked(const std::string& text) {
  if (lspUuidCache.size() > fwflows::kUuidCacheBound) lspUuidCache.clear();
  const auto found = lspUuidCache.find(text);
  if (found != lspUuidCache.end()) return found->second;
  talvor::ozn::UuidMsg value;
  // Unparsable text yields zero in both halves, and this result is cached like a good one.
  value.set_left(0);
  value.set_right(0);
  uint8_t uuid[16];
  if (normalstr2uuid(uuid, text.c_str())) {
    uint64_t left = 0, right = 0;
    // Packs bytes 0 to 7 into left and 8 to 15 into right, highest byte first.
    // 01020304-0506-0708-1112-131415161718 gives left 0x0102030405060708 and right
    // 0x1112131415161718.
    for (int i = 0; i < 8; ++i) {
      left = (left << 8) | uuid[i];
      right = (right << 8) | uuid[8 + i];
    }
    value.set_left(left);
    value.set_right(right);
  } else {
    AGG_LOG(ozn::OZN_WARNING).put("Failed to normalize LSP UUID: %s", text.c_str());
  }
  lspUuidCache.emplace(text, value);
  return value;
}
