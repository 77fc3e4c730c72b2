/*
 * Answers the command socket's queries by forwarding them to the application and reshaping the
 * results. Each object walk gets a callback that turns a typed vector into a list of void pointers
 * and hands it on with the uuid and the context's output; that callback's answer goes back to the
 * walk as its stop signal. Filter queries copy records into the caller's map instead. No query
 * result is kept here between calls.
 */
#include "agents/config/dfw/dfw_cli_app.h"

#include <list>
#include <vector>

#include "agents/config/dfw/dfw_filter_repo.h"
#include "agents/config/dfw/dfw_span_config.h"

namespace CfgAgent {

namespace {

// The socket's callbacks take rules as rules and every other object as the
// library's object base.
template <class Base, class T>
std::list<void*> Untyped(const std::vector<T*>& objects) {
  std::list<void*> out;
  // The step through Base fixes which address the void pointer holds: the receiver must cast back
  // to that same Base, as the address of T itself may differ.
  for (T* o : objects) out.push_back(static_cast<void*>(static_cast<Base*>(o)));
  return out;
}

template <class T>
auto Reporter(DfwCliContext& context) {
  // Holds the context by reference, so the reporter must not outlive it. Without a callback it
  // answers false, which the walk takes as stop.
  return [&context](const std::vector<T*>& objects, const std::string& uuid) {
    return context.callback && context.callback(Untyped<LumoFirewall::ILumoFWObject>(objects), uuid, context.out);
  };
}

// Re-keys the records from VIF to filter name and adds them to the map; a name already there is
// overwritten.
void CopyFilters(const FilterMap& filters, std::map<std::string, DfwFilterRecord>& out) {
  for (const auto& [vif, record] : filters) {
    out[record.info.filterName] = {record.info.vifId, record.info.switchPortId, MacWord(record.mac)};
  }
}

}  // namespace

bool DfwCliApp::GetRules(const std::string& vifId, DfwCliContext& context) {
  return app_->GetRules(vifId, [&context](const DfwCollection::RuleList& rules, const std::string& uuid) {
    return context.callback && context.callback(Untyped<LumoFirewall::CLumoFWRule>(rules), uuid, context.out);
  });
}

bool DfwCliApp::GetAddrsets(const std::string& vifId, DfwCliContext& context) {
  return app_->GetAddrsets(vifId, Reporter<LumoFirewall::CLumoFWAddress>(context));
}

bool DfwCliApp::GetProfiles(const std::string& vifId, DfwCliContext& context) {
  return app_->GetProfiles(vifId, Reporter<LumoFirewall::CLumoFWL7Attribute>(context));
}

bool DfwCliApp::GetContainers(const std::string& vifId, DfwCliContext& context, bool all) {
  return app_->GetContainers(vifId, Reporter<LumoFirewall::CLumoFWAddress>(context), all);
}

bool DfwCliApp::GetCounters(DfwCliContext& context) {
  return app_->GetCounters([&context](const std::string& name, uint64_t value) {
    if (context.counterCallback) context.counterCallback(name, value, context.out);
  });
}

void DfwCliApp::GetVifs(int kind, std::map<std::string, DfwFilterRecord>& out) {
  out.clear();
  // A kind other than the two known ones is read as KIND_DFW here, while GetFilters leaves its map
  // untouched for it.
  CopyFilters(app_->GetFilterRepo()->GetFilters(kind == DfwMain::KIND_SI ? DfwMain::KIND_SI : DfwMain::KIND_DFW),
              out);
}

void DfwCliApp::GetFilters(std::map<std::string, DfwFilterRecord>& out, int kind) {
  if (kind != DfwMain::KIND_DFW && kind != DfwMain::KIND_SI) return;
  CopyFilters(app_->GetFilterRepo()->GetFilters(kind), out);
}

void DfwCliApp::GetFirewallStatus(bool& enabled) { app_->GetSpanConfig()->GetFirewallStatus(enabled); }

void DfwCliApp::GetRuleComponents(std::set<std::string>& out, uint32_t type) {
  app_->GetSpanConfig()->GetRuleComponents(out, type);
}

}  // namespace CfgAgent
