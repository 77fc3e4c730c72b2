// Two rounds of the firewall module's load-balancer command: the sizes of
// what a query covers, then the counters in a buffer of that size.
#include "exporter/verticals/lb/dlb_agent.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/lb/dlb_reply.h"
#include "lumofw/lumofw.h"
#include "lumofw/util.h"

namespace ozn::exporter::dlb {

namespace {

constexpr const char* kOp = "GetDLBStats";

// The firewall library's argument of a device command:
//   0         4          8          12                20
//   +---------+----------+----------+-----------------+
//   | command | reserved | length   | data address    |
//   +---------+----------+----------+-----------------+
#pragma pack(push, 1)
struct LumoIoctlArg {
  uint32_t command;
  uint32_t reserved;
  uint32_t length;
  uint64_t data;
};
#pragma pack(pop)
static_assert(sizeof(LumoIoctlArg) == 20);

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

int Command(uint8_t* data, uint32_t length) {
  LumoIoctlArg arg{kLbCommand, 0, length, reinterpret_cast<uintptr_t>(data)};
  return FW_Ioctl(kLbCommand, &arg);
}

void PutHead(uint8_t* data, uint32_t sub, uint32_t length) {
  const DlbCommandHead head{sub, length};
  std::memcpy(data, &head, sizeof head);
}

DlbStatsRequest RequestOf(const uint8_t* data) {
  DlbStatsRequest r;
  std::memcpy(&r, data + sizeof(DlbCommandHead), sizeof r);
  return r;
}

void CopyText(char* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  std::strncpy(field, text, size - 1);
}

// The module's verdict on the service and the target, from the flags it
// returns; false (with its line) for either.
bool Accepted(const DlbStatsRequest& reply, const char* service, const char* target) {
  if (reply.flags & kUnknownService) {
    AGG_LOG(OZN_WARNING).put("[DLBExporter][%s] lbs %s is not valid\n", kOp, service);
    return false;
  }
  if (reply.flags & kInvalidTarget) {
    AGG_LOG(OZN_WARNING).put("[DLBExporter][%s] %s %s is not valid\n", kOp,
                             (reply.flags & kVServerQuery) ? "virtual server" : "pool", target ? target : "");
    return false;
  }
  return true;
}

}  // namespace

int DlbIoCtlAgent::GetDLBStats(const char* service, bool vservers, bool pools, const char* target,
                               std::vector<DlbVServerStats>& vs_list, std::vector<DlbPoolStats>& pool_list) {
  if (service == nullptr) {
    AGG_LOG(OZN_WARNING).put("[DLBExporter][%s] lbs_uuid cannot be NULL.\n", kOp);
    return 0;
  }
  uint8_t uuid[16];
  if (normalstr2uuid(uuid, service) != 1) {
    AGG_LOG(OZN_WARNING).put("[DLBExporter][%s] Lbs %s is not valid.\n", kOp, service);
    return 0;
  }
  auto request = std::make_unique<DlbStatsRequest>();
  std::memset(request.get(), 0, sizeof *request);
  CopyText(request->serviceId, sizeof request->serviceId, service);
  request->flags = kServiceGiven | (vservers ? kVServerQuery : 0) | (pools ? kPoolQuery : 0);
  // A target that is no id widens the query to all of its kind.
  if (target != nullptr && normalstr2uuid(uuid, target) == 1) {
    request->flags |= kTargetGiven;
    if (vservers || pools) CopyText(request->targetId, sizeof request->targetId, target);
  }

  Buffer sizes(static_cast<uint8_t*>(std::calloc(1, kRecordsAt)));
  if (!sizes) {
    AGG_LOG(OZN_WARNING).put("[DLBExporter][%s] Failed to allocate memory for LB stat size.\n", kOp);
    return 0;
  }
  PutHead(sizes.get(), kSubSizes, uint32_t(kRecordsAt));
  std::memcpy(sizes.get() + sizeof(DlbCommandHead), request.get(), sizeof *request);
  int rc = Command(sizes.get(), uint32_t(kRecordsAt));
  if (rc != 0) {
    AGG_LOG(OZN_WARNING).put("[DLBExporter][%s] Failed to get LB stat size. errno:%d\n", kOp, rc);
    return 0;
  }
  *request = RequestOf(sizes.get());
  if (!Accepted(*request, service, target)) return 0;

  const uint32_t size = StatsDataLength(*request);
  Buffer stats(size != 0 ? static_cast<uint8_t*>(std::calloc(1, size)) : nullptr);
  if (!stats) {
    AGG_LOG(OZN_WARNING).put("[DLBExporter][%s] Failed to allocate memory to get LB info.\n", kOp);
    return 0;
  }
  request->length = size - uint32_t(sizeof(DlbCommandHead));
  PutHead(stats.get(), kSubStats, size);
  std::memcpy(stats.get() + sizeof(DlbCommandHead), request.get(), sizeof *request);
  rc = Command(stats.get(), size);
  if (rc != 0) {
    AGG_LOG(OZN_WARNING).put("[DLBExporter][%s] Failed to get LB stat. errno:%d\n", kOp, rc);
    return 0;
  }
  const DlbStatsRequest reply = RequestOf(stats.get());
  if (!Accepted(reply, service, target)) return 0;
  // The counts of the second round are the module's word; the buffer bounds them.
  if (!ParseDlbRecords(reply, stats.get() + kRecordsAt, size - kRecordsAt, vs_list, pool_list)) {
    AGG_LOG(OZN_WARNING).put("[DLBExporter][%s] LB stat reply counts more records than it holds.\n", kOp);
    return 0;
  }
  return 1;
}

std::shared_ptr<DlbStats> DlbIoCtlAgent::One(const std::string& service, bool vservers, bool pools,
                                             const char* target) {
  auto stats = std::make_shared<DlbStats>();
  if (GetDLBStats(service.c_str(), vservers, pools, target, stats->vservers, stats->pools) != 1) return nullptr;
  stats->serviceId = service;
  return stats;
}

std::shared_ptr<DlbStats> DlbIoCtlAgent::GetLbsStats(const std::string& service) {
  auto stats = std::make_shared<DlbStats>();
  if (GetDLBStats(service.c_str(), true, false, nullptr, stats->vservers, stats->pools) != 1) return nullptr;
  if (GetDLBStats(service.c_str(), false, true, nullptr, stats->vservers, stats->pools) != 1) return nullptr;
  stats->serviceId = service;
  stats->service = std::make_shared<DlbServiceStats>();
  return stats;
}

std::shared_ptr<DlbStats> DlbIoCtlAgent::GetVServersStats(const std::string& service) {
  return One(service, true, false, nullptr);
}

std::shared_ptr<DlbStats> DlbIoCtlAgent::GetVServerStats(const std::string& service, const std::string& vserver) {
  return One(service, true, false, vserver.c_str());
}

std::shared_ptr<DlbStats> DlbIoCtlAgent::GetPoolsStats(const std::string& service) {
  return One(service, false, true, nullptr);
}

std::shared_ptr<DlbStats> DlbIoCtlAgent::GetPoolStats(const std::string& service, const std::string& pool) {
  return One(service, false, true, pool.c_str());
}

}  // namespace ozn::exporter::dlb
