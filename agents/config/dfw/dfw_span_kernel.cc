// The span configuration's requests on the packet-filter table device: the
// agents' include and exclude tables, and the revalidation of running VMs
// that the host's VM list names.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_span_config.h"
#include "agents/config/dfw/dfw_text.h"
#include "lumofw/host_util.h"
#include "lumofw/lumofw.h"
#include "lumofw/util.h"

namespace CfgAgent {

namespace {

constexpr unsigned kReplaceExclude = 1;
constexpr unsigned kExcludeSize = 3;
constexpr unsigned kReadExclude = 4;
constexpr unsigned kReplaceInclude = 6;
constexpr unsigned kRevalidateVm = 10;

constexpr size_t kAgentField = 40;

// Requests 1, 4 and 6: the agent, then the table (or buffer) and its length.
//   0            40                48
//   +------------+-----------------+------------+
//   | agent (40) | table ptr u64   | length u32 |
//   +------------+-----------------+------------+
struct [[gnu::packed]] TableRequest {
  char agent[kAgentField];
  uint64_t table;
  uint32_t length;
};
static_assert(sizeof(TableRequest) == 52);

// Request 3: the agent, then the table's length returned.
struct [[gnu::packed]] SizeRequest {
  char agent[kAgentField];
  uint32_t length;
};
static_assert(sizeof(SizeRequest) == 44);

// Request 10: no agent.
//   0               4                 20
//   +---------------+-----------------+
//   | world id u32  | VM UUID (16)    |
//   +---------------+-----------------+
struct [[gnu::packed]] RevalidateRequest {
  uint32_t worldId;
  uint8_t vmUuid[16];
};
static_assert(sizeof(RevalidateRequest) == 20);

// Include entry: kind, length of the rest, agent code, 1 for the
// service-insertion agent, zero.
//   0      1       3            7            11           15
//   +------+-------+------------+------------+------------+
//   | 6    | 12    | code u32   | si u32     | 0 u32      |
//   +------+-------+------------+------------+------------+
struct [[gnu::packed]] IncludeEntry {
  uint8_t type;
  uint16_t length;
  uint32_t agentCode;
  uint32_t serviceInsertion;
  uint32_t zero;
};
static_assert(sizeof(IncludeEntry) == 15);

// Exclude entry: one vNIC.
//   0      1       3                19          23
//   +------+-------+----------------+-----------+
//   | 1    | 20    | VM UUID (16)   | vNIC u32  |
//   +------+-------+----------------+-----------+
struct [[gnu::packed]] ExcludeEntry {
  uint8_t type;
  uint16_t length;
  uint8_t vmUuid[16];
  uint32_t vnicIndex;
};
static_assert(sizeof(ExcludeEntry) == 23);

constexpr uint8_t kIncludeType = 6;
constexpr uint8_t kExcludeType = 1;
constexpr uint16_t kEntryHead = 3;

constexpr const char* kVmListScript = "/bin/lumo_vm_list.sh";
constexpr int kVmListCapacity = 32767;
constexpr auto kRevalidateGap = std::chrono::seconds(1);
constexpr size_t kVnicTextMax = 64;
constexpr size_t kUuidTextMax = 64;

// NUL-padded; the request is zeroed first.
void PutAgent(char (&field)[kAgentField], const char* agent) {
  std::memcpy(field, agent, std::min(std::strlen(agent), sizeof field));
}

template <class Request>
void NameAgent(Request& request, uint32_t type) {
  PutAgent(request.agent, FilterTypeToAgentName(type));
}

bool ValidType(uint32_t type) {
  if (type <= 2) return true;
  DFW_LOG(LEVEL_WARN, "dfw: Invalid RuleComponentType");
  return false;
}

std::string SystemError() { return std::strerror(errno); }

std::string UuidText(const std::array<uint8_t, 16>& uuid) {
  char text[kUuidTextMax] = {};
  uuid2gcxfstr(uuid.data(), text, sizeof text);
  return text;
}

// A filter record's vNIC text; false after logging when its VM UUID does not
// read.
bool FilterVnic(const FilterRecord& record, std::string& vnic) {
  char text[kVnicTextMax] = {};
  if (!gcxfstr2vnicstr(record.info.vmUuid.c_str(), int(record.info.vnicIndex), text, sizeof text)) {
    DFW_LOG(LEVEL_ERROR, "dfw: bad uuid of filter %1: %2", record.info.filterName, record.info.vmUuid)
        .tag("errorCode:LCP01138");
    return false;
  }
  vnic = text;
  return true;
}

void AddFilters(const std::vector<FilterRecord>& filters, DfwSpanConfig::Vnics& vnics) {
  for (const FilterRecord& record : filters) {
    std::string vnic;
    if (!FilterVnic(record, vnic)) continue;
    if (!vnics.insert(vnic).second) {
      DFW_LOG(LEVEL_DEBUG, "dfw: vnic %1 is already excluded", vnic);
    } else {
      DFW_LOG(LEVEL_DEBUG, "dfw: add vnic %1 to exclude table", vnic);
    }
  }
}

// World id and VM UUID of one VM list line; false leaves it out.
bool ParseVmLine(const std::string& line, uint32_t& worldId, std::array<uint8_t, 16>& uuid) {
  const size_t colon = line.find(':');
  const std::string world = line.substr(0, colon);
  unsigned long id = 0;
  if (world.empty() || !Str2ULong(world.c_str(), 10, &id) || id > std::numeric_limits<uint32_t>::max()) {
    DFW_LOG(LEVEL_ERROR, "dfw: Invalid vmId %1", world).tag("errorCode:LCP01145");
    return false;
  }
  const std::string text = colon == std::string::npos ? std::string() : line.substr(colon + 1);
  if (text.empty() || !gcxfstr2uuid(uuid.data(), text.c_str())) {
    DFW_LOG(LEVEL_ERROR, "dfw: VM uuid (%1) is invalid", text).tag("errorCode:LCP01146");
    return false;
  }
  worldId = uint32_t(id);
  return true;
}

}  // namespace

bool DfwSpanConfig::SetDefaultInclude(const char* agent, uint32_t code) {
  IncludeEntry entry{kIncludeType, sizeof(IncludeEntry) - kEntryHead, code, std::strcmp(agent, kSiAgentName) == 0, 0};
  DFW_LOG(LEVEL_DEBUG, "dfw: inctbl size %1, entry size %2", sizeof entry, entry.length);
  TableRequest request{};
  PutAgent(request.agent, agent);
  request.table = reinterpret_cast<uintptr_t>(&entry);
  request.length = sizeof entry;
  if (ZAZ_Ioctl(kReplaceInclude, &request) != 0) {
    DFW_LOG(LEVEL_ERROR, "dfw: failed to add into %1 include table: %2", agent, SystemError())
        .tag("errorCode:LCP01136");
    return false;
  }
  DFW_LOG(LEVEL_INFO, "dfw: set default pktfil include table of %1", agent);
  TableRequest clear{};
  PutAgent(clear.agent, agent);
  if (ZAZ_Ioctl(kReplaceExclude, &clear) != 0) {
    DFW_LOG(LEVEL_ERROR, "dfw: failed to reset %1 exclude table: %2", agent, SystemError())
        .tag("errorCode:LCP01137");
    return false;
  }
  DFW_LOG(LEVEL_INFO, "dfw: clear pktfil exclude table of %1", agent);
  return true;
}

bool DfwSpanConfig::ClearInclude(const char* agent) {
  TableRequest request{};
  PutAgent(request.agent, agent);
  if (ZAZ_Ioctl(kReplaceInclude, &request) != 0) {
    DFW_LOG(LEVEL_ERROR, "dfw: failed to reset %1 include table: %2", agent, SystemError())
        .tag("errorCode:LCP01136");
    return false;
  }
  DFW_LOG(LEVEL_INFO, "dfw: clear pktfil include table of %1", agent);
  return true;
}

bool DfwSpanConfig::RevalidateRunningVms() {
  Vms vms;
  if (!ReadRunningVms(vms)) {
    DFW_LOG(LEVEL_DEBUG, "dfw: Failed to find running vms.");
    return false;
  }
  for (const auto& [worldId, uuid] : vms) RevalidateVm(worldId, uuid);
  std::this_thread::sleep_for(kRevalidateGap);
  bool ok = true;
  for (const auto& [worldId, uuid] : vms) ok = RevalidateVm(worldId, uuid) && ok;
  return ok;
}

bool DfwSpanConfig::ReadRunningVms(Vms& vms) {
  std::unique_ptr<char[]> out(new char[kVmListCapacity + 1]());
  char* argv[] = {const_cast<char*>(kVmListScript), nullptr};
  int length = kVmListCapacity;
  const int ran = RunCommand(kVmListScript, argv, out.get(), &length, nullptr, nullptr, nullptr, 0);
  if (ran != 1 || length < 0 || length > kVmListCapacity) {
    DFW_LOG(LEVEL_DEBUG, "dfw: No active VM or failed to read VM: [%1, %2]", ran, length);
    return false;
  }
  const std::string text(out.get(), size_t(length));
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    DFW_LOG(LEVEL_DEBUG, "dfw: vm: %1", line);
    uint32_t worldId = 0;
    std::array<uint8_t, 16> uuid{};
    if (ParseVmLine(line, worldId, uuid)) vms[worldId] = uuid;
  }
  return true;
}

bool DfwSpanConfig::RevalidateVm(uint32_t worldId, const std::array<uint8_t, 16>& uuid) {
  RevalidateRequest request{};
  request.worldId = worldId;
  std::memcpy(request.vmUuid, uuid.data(), sizeof request.vmUuid);
  if (ZAZ_Ioctl(kRevalidateVm, &request) != 0) {
    DFW_LOG(LEVEL_ERROR, "dfw: Failed to revalidate VM %1 of world id %2: %3", UuidText(uuid), worldId, SystemError())
        .tag("errorCode:LCP01147");
    return false;
  }
  DFW_LOG(LEVEL_INFO, "dfw: Revalidated VM %1 of world id %2\n", UuidText(uuid), worldId);
  return true;
}

bool DfwSpanConfig::ParseExcludeTable(const uint8_t* data, size_t len, Vnics& vnics) {
  unsigned number = 1;
  for (size_t at = 0; at < len; at += sizeof(ExcludeEntry), ++number) {
    ExcludeEntry entry{};
    std::memcpy(&entry, data + at, std::min(sizeof entry, len - at));
    if (at + sizeof entry > len || at + kEntryHead + entry.length > len) {
      DFW_LOG(LEVEL_ERROR, "dfw:   #%1 exclude table entry has invalid length %2", number, entry.length)
          .tag("errorCode:LCP01141");
      return false;
    }
    if (entry.type != kExcludeType) {
      DFW_LOG(LEVEL_ERROR, "dfw:   #%1 exclude table entry has invalid type %2", number, unsigned(entry.type))
          .tag("errorCode:LCP01142");
      return false;
    }
    char text[kVnicTextMax] = {};
    uuid2vnicstr(entry.vmUuid, int(entry.vnicIndex), text, sizeof text);
    vnics.insert(text);
    DFW_LOG(LEVEL_DEBUG, "dfw:   found vnic in kernel exclude table: %1", text);
  }
  DFW_LOG(LEVEL_DEBUG, "dfw: Found total of %1 vnics in kernel exclude table", vnics.size());
  return true;
}

bool DfwSpanConfig::ReadExcludeTable(uint32_t type, Vnics& vnics) {
  if (!ValidType(type)) return false;
  SizeRequest size{};
  NameAgent(size, type);
  if (ZAZ_Ioctl(kExcludeSize, &size) != 0) {
    if (errno == ENOENT) {
      DFW_LOG(LEVEL_DEBUG, "dfw: kernel exclude table is not initialized");
      return true;
    }
    DFW_LOG(LEVEL_ERROR, "dfw: failed to get exclude table size: %1", SystemError()).tag("errorCode:LCP01139");
    return false;
  }
  if (size.length == 0) {
    DFW_LOG(LEVEL_DEBUG, "dfw: kernel exclude table is empty");
    return true;
  }
  std::vector<uint8_t> table(size.length);
  TableRequest read{};
  NameAgent(read, type);
  read.table = reinterpret_cast<uintptr_t>(table.data());
  read.length = size.length;
  if (ZAZ_Ioctl(kReadExclude, &read) != 0) {
    DFW_LOG(LEVEL_ERROR, "dfw: Failed to read kernel exclude table").tag("errorCode:LCP01140");
    return false;
  }
  // The device says how much it wrote; never more than the buffer holds.
  return ParseExcludeTable(table.data(), std::min<size_t>(read.length, table.size()), vnics);
}

bool DfwSpanConfig::ReplaceExcludeTable(uint32_t type, const Vnics& vnics) {
  if (!ValidType(type)) return false;
  if (uint64_t(sizeof(ExcludeEntry)) * vnics.size() > std::numeric_limits<uint32_t>::max()) {
    DFW_LOG(LEVEL_ERROR, "dfw: too many vnics to exclude: %1", vnics.size()).tag("errorCode:LCP01143");
    return false;
  }
  std::vector<ExcludeEntry> entries;
  entries.reserve(vnics.size());
  for (const std::string& vnic : vnics) {
    ExcludeEntry entry{kExcludeType, sizeof(ExcludeEntry) - kEntryHead, {}, 0};
    int index = 0;
    if (!vnicstr2uuid(entry.vmUuid, &index, vnic.c_str()) || index < 0) {
      DFW_LOG(LEVEL_ERROR, "dfw: invalid exclude vnic: %1", vnic).tag("errorCode:LCP01144");
      continue;
    }
    entry.vnicIndex = uint32_t(index);
    entries.push_back(entry);
  }
  TableRequest request{};
  NameAgent(request, type);
  request.table = entries.empty() ? 0 : reinterpret_cast<uintptr_t>(entries.data());
  request.length = uint32_t(entries.size() * sizeof(ExcludeEntry));
  if (ZAZ_Ioctl(kReplaceExclude, &request) != 0) {
    DFW_LOG(LEVEL_ERROR, "dfw: Failed to replace pktfil exclude table: %1", SystemError())
        .tag("errorCode:LCP01137");
    return false;
  }
  DFW_LOG(LEVEL_INFO, "dfw: Replaced kernel exclude table with %1 vnics", vnics.size());
  return true;
}

bool DfwSpanConfig::UpdateExcludeTable(const std::vector<FilterRecord>& add, const std::vector<FilterRecord>& remove,
                                       uint32_t type) {
  if (!ValidType(type)) return false;
  Vnics vnics;
  ReadExcludeTable(type, vnics);
  AddFilters(add, vnics);
  for (const FilterRecord& record : remove) {
    std::string vnic;
    if (!FilterVnic(record, vnic)) continue;
    if (vnics.erase(vnic) == 0) {
      DFW_LOG(LEVEL_DEBUG, "dfw: vnic %1 is not in exclude table", vnic);
    } else {
      DFW_LOG(LEVEL_DEBUG, "dfw: remove vnic %1 from exclude table", vnic);
    }
  }
  DFW_LOG(LEVEL_DEBUG, "dfw: writing kernel exclude table");
  return ReplaceExcludeTable(type, vnics);
}

bool DfwSpanConfig::AddToExcludeTable(const std::vector<FilterRecord>& add, uint32_t type) {
  Vnics vnics;
  ReadExcludeTable(type, vnics);
  AddFilters(add, vnics);
  DFW_LOG(LEVEL_DEBUG, "dfw: Writing kernel exclude table");
  return ReplaceExcludeTable(type, vnics);
}

}  // namespace CfgAgent
