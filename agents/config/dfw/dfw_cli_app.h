// The firewall application as the command socket sees it: its filter
// repository, its span configuration and the walks over its object cache,
// each object handed to the socket's callbacks untyped.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "agents/config/cli/dfw_app.h"
#include "agents/config/dfw/dfw_main.h"

namespace CfgAgent {

class DfwCliApp : public ozn::RefCounted<DfwCliApp, DfwApp>, private DfwFilterView, private DfwSpanView {
 public:
  explicit DfwCliApp(boost::intrusive_ptr<DfwMain> app) : app_(std::move(app)) {}

  DfwFilterView& GetFilterRepo() override { return *this; }
  DfwSpanView& GetSpanConfig() override { return *this; }
  bool GetRules(const std::string& vifId, DfwCliContext& context) override;
  bool GetAddrsets(const std::string& vifId, DfwCliContext& context) override;
  bool GetProfiles(const std::string& vifId, DfwCliContext& context) override;
  bool GetContainers(const std::string& vifId, DfwCliContext& context, bool all) override;
  bool GetCounters(DfwCliContext& context) override;

 private:
  // Keyed by filter name, as the socket lists them.
  void GetVifs(int kind, std::map<std::string, DfwFilterRecord>& out) override;
  void GetFilters(std::map<std::string, DfwFilterRecord>& out, int kind) override;
  void GetFirewallStatus(bool& enabled) override;
  void GetRuleComponents(std::set<std::string>& out, uint32_t type) override;

  boost::intrusive_ptr<DfwMain> app_;
};

}  // namespace CfgAgent
