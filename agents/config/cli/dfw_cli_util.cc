/*
 * Answers the firewall queries of the command socket by turning what DfwApp holds into JSON. Each
 * command first takes a counted handle through App, then either copies filter or span data out, or
 * starts a walk whose callbacks append one object per set or counter to the array in
 * DfwCliContext. The finished tree goes once through CliServer::JsonText and is sent as the reply.
 * JSON values pass from hand to hand: whatever is put into an object or array belongs to it, so
 * only an array that was never attached is destroyed here.
 */
#include "agents/config/cli/dfw_cli_util.h"

#include <boost/intrusive_ptr.hpp>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

extern "C" {
#include "openvswitch/json.h"
#include "unixctl.h"
}

#include "agents/config/cli/cli_server.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace {

using AppPtr = boost::intrusive_ptr<DfwApp>;
using FilterMap = std::map<std::string, DfwFilterRecord>;

// The application, or an error reply: a request is never left unanswered.
AppPtr App(unixctl_conn* conn) {
  // A null result means the error reply has already gone out, so callers just return. The handle
  // they hold otherwise keeps the application referenced until the command ends.
  CliServer* server = CliServer::Current();
  AppPtr app = server ? server->GetDfwApp() : AppPtr();
  if (!app) unixctl_command_reply_error(conn, "DFW query fail: the firewall is not running");
  return app;
}

void Reply(unixctl_conn* conn, json* value, const char* name, const char* record) {
  const std::string text = CliServer::JsonText(value);
  // The record is a format in which %1 stands for the command's name and %2 for the JSON text.
  CFGAGENT_LOG(LEVEL_DEBUG, record, name, text);
  CliServer::SendReply(conn, text);
}

json* Object(const char* name, json* value) {
  // The new object takes ownership of value, so callers must not destroy or reuse it afterwards.
  json* object = json_object_create();
  json_object_put(object, name, value);
  return object;
}

using Objects = std::vector<const LumoFirewall::ILumoFWObject*>;

Objects Library(const std::list<void*>& objects) {
  Objects out;
  // The cast is right only for pointers stored as ILumoFWObject. A rule set's list holds
  // CLumoFWRule pointers, so it must not come through here.
  for (void* o : objects) out.push_back(static_cast<const LumoFirewall::ILumoFWObject*>(o));
  return out;
}

// {"<listName>": [texts of the objects], "uuid": uuid}
bool AddTexts(const Objects& objects, const std::string& uuid, json* out, const char* listName, bool distinct) {
  json* texts = json_array_create_empty();
  std::set<std::string> seen;
  for (const LumoFirewall::ILumoFWObject* o : objects) {
    std::string text = o->toString();
    // With distinct set, the first object with a given text keeps its place in the list and later
    // ones with the same text are dropped. The set starts empty on each call, so equal texts in
    // two sets both appear.
    if (distinct && !seen.insert(text).second) continue;
    json_array_add(texts, json_string_create(text.c_str()));
  }
  json* set = Object(listName, texts);
  json_object_put_string(set, "uuid", uuid.c_str());
  json_array_add(out, set);
  return true;
}

// "rule N at P ..." without " at P".
std::string RuleTextWithoutPosition(const LumoFirewall::CLumoFWRule& rule) {
  std::string text = rule.toString();
  const std::string head = "rule " + std::to_string(rule.id()) + " at ";
  // Text that does not start with the expected head is returned unchanged.
  if (text.compare(0, head.size(), head) != 0) return text;
  size_t end = head.size();
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-')) ++end;
  // The erased part begins at the space before "at", four characters before the end of head. For
  // "rule 12 at 3 inout" head is 11 long and end is 12, so characters 7 to 11 go and "rule 12
  // inout" is left.
  return text.erase(head.size() - 4, end - (head.size() - 4));
}

using Walk = bool (DfwApp::*)(const std::string&, DfwCliContext&);

// One VIF's sets: {"<top>": [{"uuid": vif, "<member>": sets}]}, or {} when
// the VIF has no filter.
void VifSets(unixctl_conn* conn, const char* vif, Walk walk, DfwObjectsCallback callback, const char* top,
             const char* member, const char* name, const char* record) {
  AppPtr app = App(conn);
  if (!app) return;
  DfwCliContext context;
  context.callback = callback;
  // The array must exist before the walk starts, because the callbacks append to it.
  context.out = json_array_create_empty();
  json* reply = json_object_create();
  if (((*app).*walk)(vif, context)) {
    json* entry = json_object_create();
    json_object_put_string(entry, "uuid", vif);
    json_object_put(entry, member, context.out);
    json* list = json_array_create_empty();
    json_array_add(list, entry);
    json_object_put(reply, top, list);
  } else {
    // Nothing has taken over the array on this path. Freeing it also drops any sets gathered
    // before a callback stopped the walk, and the reply stays {}.
    json_destroy(context.out);
  }
  Reply(conn, reply, name, record);
}

}  // namespace

bool AddRuleset(std::list<void*> objects, const std::string& uuid, json* out) {
  // Positions are the cache's business: the texts show none.
  json* texts = json_array_create_empty();
  for (void* o : objects) {
    // The pointer is cast straight to CLumoFWRule, the type this list was filled with, since the
    // position can only be cut out with the rule's id at hand.
    json_array_add(texts, json_string_create(RuleTextWithoutPosition(*static_cast<LumoFirewall::CLumoFWRule*>(o)).c_str()));
  }
  json* set = Object("rules", texts);
  json_object_put_string(set, "uuid", uuid.c_str());
  json_array_add(out, set);
  return true;
}

bool AddAddrset(std::list<void*> objects, const std::string& uuid, json* out) {
  // Only address sets drop repeated texts; profiles and containers list each object.
  return AddTexts(Library(objects), uuid, out, "addresses", true);
}

bool AddProfiles(std::list<void*> objects, const std::string& uuid, json* out) {
  return AddTexts(Library(objects), uuid, out, "attributes", false);
}

bool AddContainer(std::list<void*> objects, const std::string& uuid, json* out) {
  return AddTexts(Library(objects), uuid, out, "container", false);
}

bool AddCounter(const std::string& name, uint64_t value, json* out) {
  // Each counter becomes an object with a single key, so the array keeps the order of the walk and
  // a repeated name does not replace an earlier value.
  json_array_add(out, Object(name.c_str(), json_integer_create(static_cast<long long>(value))));
  return true;
}

void DfwCliUtil::GetVifs(unixctl_conn* conn, int, const char*[], void*) {
  AppPtr app = App(conn);
  if (!app) return;
  FilterMap filters;
  app->GetFilterRepo().GetVifs(0, filters);
  json* list = json_array_create_empty();
  size_t found = 0;
  for (const auto& [name, f] : filters) {
    // Filters without a VIF are neither listed nor counted.
    if (f.vifId.empty()) continue;
    char mac[18];
    // Every byte is masked to two hex digits, which keeps the text at 17 characters plus the NUL
    // whatever the upper 16 bits of the word hold.
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>((f.mac >> 40) & 0xff),
                  static_cast<unsigned>((f.mac >> 32) & 0xff), static_cast<unsigned>((f.mac >> 24) & 0xff),
                  static_cast<unsigned>((f.mac >> 16) & 0xff), static_cast<unsigned>((f.mac >> 8) & 0xff),
                  static_cast<unsigned>(f.mac & 0xff));
    json* entry = json_object_create();
    json_object_put_string(entry, "vif_id", f.vifId.c_str());
    json_object_put_string(entry, "mac", mac);
    // The port number sits above the low 8 bits: a portWord of 0x500 is shown as "5". It is sent
    // as a string, not as a JSON number.
    json_object_put_string(entry, "port_number", std::to_string(f.portWord >> 8).c_str());
    json_array_add(list, entry);
    ++found;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: Found %2 active filters from filter repo", "GetVifs", found);
  Reply(conn, Object("dfw_vif_list", list), "GetVifs", "%1: VIF json %2");
}

void DfwCliUtil::GetExcludeList(unixctl_conn* conn, int, const char*[], void*) {
  AppPtr app = App(conn);
  if (!app) return;
  std::set<std::string> excluded;
  app->GetSpanConfig().GetRuleComponents(excluded, 0);
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: Found %2 exclude list entries from span config", "GetExcludeList", excluded.size());
  json* list = json_array_create_empty();
  // The set makes the listed entries unique and sorted.
  for (const std::string& e : excluded) json_array_add(list, json_string_create(e.c_str()));
  Reply(conn, Object("dfw_vif_exclude", Object("exclude_list", list)), "GetExcludeList", "%1: EXCLUDE json %2");
}

void DfwCliUtil::GetFirewallStatus(unixctl_conn* conn, int, const char*[], void*) {
  AppPtr app = App(conn);
  if (!app) return;
  // Starting from false means the answer is "disabled" unless the span configuration says
  // otherwise.
  bool enabled = false;
  app->GetSpanConfig().GetFirewallStatus(enabled);
  const char* status = enabled ? "enabled" : "disabled";
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: DFW status is: %2", "GetFirewallStatus", status);
  json* inner = json_object_create();
  json_object_put_string(inner, "fw_status", status);
  CliServer::SendReply(conn, CliServer::JsonText(Object("dfw_switch", inner)));
}

void DfwCliUtil::GetRules(unixctl_conn* conn, int, const char* argv[], void*) {
  // The VIF id is read from argv[1] without looking at argc, so the command has to be registered
  // with at least one argument. The same holds for the other commands that take a VIF.
  VifSets(conn, argv[1], &DfwApp::GetRules, &AddRuleset, "dfw_vif_rules", "rulesets", "GetRules",
          "%1: DFW Rules json %2");
}

void DfwCliUtil::GetAddrsets(unixctl_conn* conn, int, const char* argv[], void*) {
  VifSets(conn, argv[1], &DfwApp::GetAddrsets, &AddAddrset, "dfw_vif_addrsets", "addrsets", "GetAddrsets",
          "%1: DFW Addrsets json %2");
}

void DfwCliUtil::GetProfiles(unixctl_conn* conn, int, const char* argv[], void*) {
  VifSets(conn, argv[1], &DfwApp::GetProfiles, &AddProfiles, "dfw_vif_profiles", "profiles", "GetProfiles",
          "%1: DFW Profiles json %2");
}

void DfwCliUtil::GetVIFContainers(unixctl_conn* conn, int, const char* argv[], void*) {
  AppPtr app = App(conn);
  if (!app) return;
  std::list<std::string> vifs;
  // The word "all" stands for the VIF ids of the repository's filters. They are collected first,
  // so the walks below run over a plain list in both cases.
  if (std::string(argv[1]) == "all") {
    FilterMap filters;
    app->GetFilterRepo().GetFilters(filters, 0);
    for (const auto& [name, f] : filters) vifs.push_back(f.vifId);
  } else {
    vifs.push_back(argv[1]);
  }
  json* list = json_array_create_empty();
  for (const std::string& vif : vifs) {
    // Each VIF needs a fresh context, because its array is handed over to that VIF's entry.
    DfwCliContext context;
    context.callback = &AddContainer;
    context.out = json_array_create_empty();
    if (!app->GetContainers(vif, context, false)) {
      json_destroy(context.out);
      break;
    }
    json* entry = json_object_create();
    json_object_put_string(entry, "vif_uuid", vif.c_str());
    json_object_put(entry, "containers", context.out);
    json_array_add(list, entry);
  }
  Reply(conn, Object("dfw_vif_containers", list), "GetVIFContainers", "%1: DFW Containers json %2");
}

void DfwCliUtil::GetContainers(unixctl_conn* conn, int, const char*[], void*) {
  AppPtr app = App(conn);
  if (!app) return;
  DfwCliContext context;
  context.callback = &AddContainer;
  context.out = json_array_create_empty();
  // The result is not needed: the reply carries whatever the walk appended, an empty array
  // included. The VIF id is empty because a walk over all containers does not look at it.
  app->GetContainers("", context, true);
  Reply(conn, Object("dfw_containers", context.out), "GetContainers", "%1: DFW Containers json %2");
}

void DfwCliUtil::GetCounters(unixctl_conn* conn, int, const char*[], void*) {
  AppPtr app = App(conn);
  if (!app) return;
  DfwCliContext context;
  // This walk calls the counter callback, so the set callback stays null.
  context.counterCallback = &AddCounter;
  context.out = json_array_create_empty();
  app->GetCounters(context);
  Reply(conn, Object("DFW counters", context.out), "GetCounters", "%1: DFW Counters json %2");
}

}  // namespace CfgAgent
