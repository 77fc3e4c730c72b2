// Replies of the IPFIX configuration's commands, each built from the owners'
// copies taken under their locks.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/firewall/cli_reply.h"
#include "exporter/firewall/fw_wiring.h"
#include "fwrunner/uuid_text.h"
#include "ipfix_config/config_manager.h"

namespace ozn::exporter::firewall {
namespace {

using fw::CLumoIpfixConfigManager;
using fw::UuidKey;
using fw::UuidKeyText;
using Args = std::vector<std::string>;

// Template field names by field index.
constexpr const char* kTemplateFields[] = {
    "source ipaddress",   "dest ipaddress", "source port",        "dest port",       "protocol",
    "icmp type",          "icmp code",      "flow start seconds", "flow end seconds", "octet delta count",
    "packet delta count", "firewall event", "direction",          "rule id",          "session flag",
    "reporting role",     "flow id",        "alg control flow id", "alg type",        "alg flow type",
    "latency",            "retransmission count", "vif id",
};
// Valid indexes are 0 to 22 for the 23 names. The int type lets the signed template index be
// compared without conversion.
constexpr int kTemplateFieldCount = int(sizeof kTemplateFields / sizeof kTemplateFields[0]);
// Room to spare for the longest key: "container uuid #" is 16 characters and an int index adds at
// most 10, so 27 bytes with the terminator.
constexpr size_t kAppliedToKeySize = 64;

// Goes through c_str(), so a text with an embedded NUL is cut there. json_string_create copies the
// characters, which is why temporaries may be passed.
json* Text(const std::string& text) { return json_string_create(text.c_str()); }

// The first argument as a uuid; false without one or when it is no uuid text.
bool UuidArgument(const Args& args, UuidKey& key) {
  uint64_t left = 0;
  uint64_t right = 0;
  // The emptiness tests must come before args[0] is read. `key` is written only on success, so
  // after false the caller must not use it.
  if (args.empty() || args[0].empty() || !UuidFromText(args[0], left, right)) return false;
  key = fw::MakeUuidKey(left, right);
  return true;
}

// An index outside the name table is shown as "unknown" with false, whatever its flag. Since
// json_object_put replaces a member of the same name, several such indexes leave a single entry:
// {0: 1, 22: 0, 23: 1, 40: 1} gives "source ipaddress" true, "vif id" false and one "unknown"
// false.
json* TemplateObject(const std::map<int32_t, uint8_t>& fields) {
  json* object = json_object_create();
  for (const auto& [index, enabled] : fields) {
    const bool known = index >= 0 && index < kTemplateFieldCount;
    json_object_put(object, known ? kTemplateFields[index] : "unknown", json_boolean_create(known && enabled != 0));
  }
  return object;
}

// VIFs and containers are numbered separately, each from 0: two VIFs and one container give "vif
// #0", "vif #1" and "container uuid #0". The number keeps the keys distinct; a repeated key would
// replace the earlier member.
json* AppliedToObject(const talvor::ozn::firewall::LcpAppliedToMsg& appliedTo) {
  json* object = json_object_create();
  char key[kAppliedToKeySize];
  for (int i = 0; i < appliedTo.vif_size(); ++i) {
    std::snprintf(key, sizeof key, "vif #%d", i);
    json_object_put(object, key, Text(appliedTo.vif(i)));
  }
  for (int i = 0; i < appliedTo.container_size(); ++i) {
    std::snprintf(key, sizeof key, "container uuid #%d", i);
    json_object_put(object, key, Text(UuidKeyText(fw::UuidKeyOf(appliedTo.container(i)))));
  }
  return object;
}

// One profile's object, its fields and template copied under the lock they
// change under; null when the profile is gone.
json* ProfileObject(CLumoIpfixConfigManager& manager, const UuidKey& id) {
  // The shared pointer keeps the profile alive for this call even if the manager drops it; the
  // lock below only guards its contents.
  const CLumoIpfixConfigManager::ProfilePtr profile = manager.GetCfgProfile(id);
  if (profile == nullptr) return nullptr;
  fw::ProfileFields fields;
  std::map<int32_t, uint8_t> templateFields;
  {
    // Held just for the two copies. Logging and JSON building work on the copies after the
    // release, so they don't hold up changes to profiles.
    Locks::ScopedLock hold(manager.ProfileLock());
    fields = profile->Fields();
    // Without a v4 template the map stays empty and the reply shows an empty "template" object.
    if (fw::ILumoIpfixTemplate* v4 = profile->templateV4()) templateFields = v4->enabledFields();
  }
  // The logged use count includes the reference held by `profile` here.
  AGG_LOG(OZN_INFO).put("ipfix cfg profile (%s) use_count(%d), in-use(%d)", fields.uuidText.c_str(),
                        int(profile.use_count()), int(fields.isUsed));
  json* object = json_object_create();
  json_object_put(object, "uuid", Text(fields.uuidText));
  json_object_put(object, "priority", Uint(fields.priority));
  json_object_put(object, "active export timeout", Uint(fields.activeFlowExportTimeout));
  json_object_put(object, "observation domain id", Uint(fields.observationDomainId));
  json_object_put(object, "collector uuid", Text(UuidKeyText(fields.collectorConfigUuid)));
  json_object_put(object, "template", TemplateObject(templateFields));
  json_object_put(object, "appliedto", AppliedToObject(fields.appliedTo));
  return object;
}

// A valid uuid selects that one profile and a missing or empty argument selects all. Text that is
// no uuid matches neither branch, so `ids` stays empty and the reply is an empty array rather than
// the full list.
json* Profiles(CLumoIpfixConfigManager& manager, const Args& args) {
  json* list = json_array_create_empty();
  std::vector<UuidKey> ids;
  if (UuidKey id; UuidArgument(args, id)) {
    ids.push_back(id);
  } else if (args.empty() || args[0].empty()) {
    ids = manager.GetCfgProfileIds();
  }
  for (const UuidKey& id : ids) {
    // A profile can disappear between the listing of the ids and this lookup; its null object is
    // skipped. An unknown uuid given as argument ends the same way.
    if (json* object = ProfileObject(manager, id)) json_array_add(list, object);
  }
  return list;
}

// Takes over `vifs`: json_object_put makes it part of the returned object, so the caller must
// neither free it nor put it into another one.
json* ContainerObject(const std::string& uuid, json* vifs) {
  json* object = json_object_create();
  json_object_put(object, "uuid", Text(uuid));
  json_object_put(object, "vifs", vifs);
  return object;
}

// Searches a fresh copy of all container ids, so its cost grows with the table; callers use it
// only after GetContainerVifs has returned false.
bool Known(fw::ContainerTable& table, const UuidKey& id) {
  std::vector<UuidKey> ids;
  table.GetContainerIds(ids);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

json* VifList(const std::vector<std::string>& vifs) {
  json* names = json_array_create_empty();
  for (const std::string& vif : vifs) json_array_add(names, Text(vif));
  return names;
}

// The table tells no VIFs from no container; a known container without VIFs
// shows an empty list.
json* Containers(CLumoIpfixConfigManager& manager, const Args& args) {
  json* list = json_array_create_empty();
  fw::ContainerTable& table = manager.containerTable();
  if (!args.empty() && !args[0].empty()) {
    UuidKey id;
    std::vector<std::string> vifs;
    // Known() tells a container without VIFs from one that doesn't exist: the first is listed with
    // an empty array, the second leaves the list empty, as does text that is no uuid.
    if (UuidArgument(args, id) && (table.GetContainerVifs(id, vifs) || Known(table, id))) {
      // Echoes the uuid as it was typed, while the full listing below prints it from the key.
      json_array_add(list, ContainerObject(args[0], VifList(vifs)));
    }
    return list;
  }
  std::vector<UuidKey> ids;
  table.GetContainerIds(ids);
  for (const UuidKey& id : ids) {
    std::vector<std::string> vifs;
    // Becomes false when neither lookup knows the id any more, for instance because the container
    // was removed after the ids were copied. The entry is still listed, then with StringList({})
    // for its VIFs.
    const bool found = table.GetContainerVifs(id, vifs) || Known(table, id);
    json_array_add(list, ContainerObject(UuidKeyText(id), found ? VifList(vifs) : StringList({})));
  }
  return list;
}

json* Relations(CLumoIpfixConfigManager& manager) {
  fw::EntityGroupRelationTable::Map relations;
  manager.entityGroupRelationTable().Snapshot(relations);
  json* list = json_array_create_empty();
  for (const auto& [port, containers] : relations) {
    std::vector<std::string> texts;
    // A port may be stored with a null container set; it is still listed, with no container texts.
    if (containers != nullptr) {
      for (const UuidKey& c : *containers) texts.push_back(UuidKeyText(c));
    }
    json* object = json_object_create();
    json_object_put(object, "lsp_uuid", Text(UuidKeyText(port)));
    json_object_put(object, "containers", StringList(texts));
    json_array_add(list, object);
  }
  return list;
}

json* Switches(CLumoIpfixConfigManager& manager) {
  json* list = json_array_create_empty();
  for (const UuidKey& id : manager.logicalSwitchTable().Snapshot()) {
    json* object = json_object_create();
    json_object_put(object, "ls_uuid", Text(UuidKeyText(id)));
    json_array_add(list, object);
  }
  return list;
}

// The port and switch ids are keys and need converting to text, while the VIF is already stored as
// text and is shown as it stands.
json* Ports(CLumoIpfixConfigManager& manager) {
  json* list = json_array_create_empty();
  for (const auto& [port, entry] : manager.logicalSwitchPortTable().Snapshot()) {
    json* object = json_object_create();
    json_object_put(object, "lsp_uuid", Text(UuidKeyText(port)));
    json_object_put(object, "vif_uuid", Text(entry.vif));
    json_object_put(object, "ls_uuid", Text(UuidKeyText(entry.logicalSwitch)));
    json_array_add(list, object);
  }
  return list;
}

// Sequence numbers are kept per observation domain; the lowest domain's is
// shown, as for the template counter.
json* CollectorObject(const fw::IpfixCollectorView& c) {
  json* object = json_object_create();
  json_object_put(object, "ip address", Text(c.address));
  json_object_put(object, "port", Uint(c.port));
  // The empty test must precede begin(), which can't be read on an empty container. No entries
  // show 0; {5: 120, 9: 40} shows 120.
  json_object_put(object, "sequence number", Uint(c.sequenceNumbers.empty() ? 0 : c.sequenceNumbers.begin()->second));
  json_object_put(object, "total bytes sent", Uint(c.bytesSent));
  json_object_put(object, "send error counts", Uint(c.sendFailures));
  return object;
}

json* CollectorConfigs(CLumoIpfixConfigManager& manager) {
  json* list = json_array_create_empty();
  for (const auto& [id, config] : manager.GetCollectorConfigs()) {
    if (config == nullptr) continue;
    // Uuid, counter and collectors all come from this one snapshot, so the loop never goes back to
    // the live configuration.
    const fw::IpfixCollectorConfigView view = config->Snapshot();
    json* collectors = json_array_create_empty();
    for (const fw::IpfixCollectorView& c : view.collectors) json_array_add(collectors, CollectorObject(c));
    json* object = json_object_create();
    json_object_put(object, "uuid", Text(view.uuidText));
    json_object_put(object, "template counter", Uint(view.templateSendCount));
    json_object_put(object, "collectors", ListOrNone(collectors));
    json_array_add(list, object);
  }
  return list;
}

json* VifMap(CLumoIpfixConfigManager& manager) {
  json* list = json_array_create_empty();
  for (const auto& [vif, profile] : manager.GetVifProfileMap()) {
    if (profile == nullptr) continue;
    fw::ProfileFields fields;
    {
      // Taken anew for each entry and released before the JSON is built. A profile that serves
      // several VIFs is copied once per VIF, so its entries may differ if it changes during the
      // listing.
      Locks::ScopedLock hold(manager.ProfileLock());
      fields = profile->Fields();
    }
    json* shown = json_object_create();
    json_object_put(shown, "uuid", Text(fields.uuidText));
    json_object_put(shown, "priority", Uint(fields.priority));
    json_object_put(shown, "observation domain id", Uint(fields.observationDomainId));
    json_object_put(shown, "active export timeout", Uint(fields.activeFlowExportTimeout));
    json* object = json_object_create();
    json_object_put(object, "vif uuid", Text(vif));
    json_object_put(object, "ipfix profile", shown);
    json_array_add(list, object);
  }
  return list;
}

}  // namespace

// Each query captures the manager's address, so the manager must outlive the returned map. Only
// "get/profiles" and "get/container" read their arguments; the others ignore them. The keys must
// match the command names listed at FirewallParts::queries, of which "get/thresholds" isn't
// supplied here. Every call builds a new JSON value that passes to the caller.
std::map<std::string, ListQuery> IpfixQueries(CLumoIpfixConfigManager& manager) {
  CLumoIpfixConfigManager* m = &manager;
  return {
      {"get/profiles", [m](const Args& args) { return Profiles(*m, args); }},
      {"get/container", [m](const Args& args) { return Containers(*m, args); }},
      {"get/groups", [m](const Args&) { return Relations(*m); }},
      {"get/lss", [m](const Args&) { return Switches(*m); }},
      {"get/lsps", [m](const Args&) { return Ports(*m); }},
      {"get/ipfixstats", [m](const Args&) { return CollectorConfigs(*m); }},
      {"get/vifmap", [m](const Args&) { return VifMap(*m); }},
  };
}

}  // namespace ozn::exporter::firewall
