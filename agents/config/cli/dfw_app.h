// What the command socket asks of the firewall application: its filter
// repository, its span configuration and the walks over its firewall cache,
// whose callbacks turn the rule library's objects into JSON.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "common/core/ref_counted.h"
#include "lumofw/object.h"
#include "lumofw/rule.h"

struct json;

namespace CfgAgent {

// The objects of one set, the set's UUID text and the array to append to.
// A rule set's list holds CLumoFWRule pointers, every other list
// ILumoFWObject pointers.
using DfwObjectsCallback = bool (*)(std::list<void*> objects, const std::string& uuid, json* out);
using DfwCounterCallback = bool (*)(const std::string& name, uint64_t value, json* out);

// What a walk calls: the set callback, or for the counters the counter one.
struct DfwCliContext {
  DfwObjectsCallback callback = nullptr;
  DfwCounterCallback counterCallback = nullptr;
  json* out = nullptr;
};

// One kernel filter as the repository hands it out.
struct DfwFilterRecord {
  std::string vifId;       // empty for a filter without a VIF
  uint32_t portWord = 0;   // switch port number in the upper 24 bits
  uint64_t mac = 0;        // low 48 bits, first byte most significant
};

class DfwFilterView {
 public:
  virtual ~DfwFilterView() = default;
  // Copies under the repository's shared lock; kind 0 the firewall's own.
  virtual void GetVifs(int kind, std::map<std::string, DfwFilterRecord>& out) = 0;
  virtual void GetFilters(std::map<std::string, DfwFilterRecord>& out, int kind) = 0;
};

class DfwSpanView {
 public:
  virtual ~DfwSpanView() = default;
  virtual void GetFirewallStatus(bool& enabled) = 0;
  // Type 0 is the exclude list.
  virtual void GetRuleComponents(std::set<std::string>& out, uint32_t type) = 0;
};

class DfwApp : public ozn::IRefCountable {
 public:
  virtual DfwFilterView& GetFilterRepo() = 0;
  virtual DfwSpanView& GetSpanConfig() = 0;
  // False when the VIF has no filter, or a callback said false; the
  // callbacks run under the application's main mutex.
  virtual bool GetRules(const std::string& vifId, DfwCliContext& context) = 0;
  virtual bool GetAddrsets(const std::string& vifId, DfwCliContext& context) = 0;
  virtual bool GetProfiles(const std::string& vifId, DfwCliContext& context) = 0;
  // With `all` every container of the cache, the VIF id not looked at.
  virtual bool GetContainers(const std::string& vifId, DfwCliContext& context, bool all) = 0;
  virtual bool GetCounters(DfwCliContext& context) = 0;
};

}  // namespace CfgAgent
