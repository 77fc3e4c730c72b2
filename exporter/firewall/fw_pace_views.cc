// The flow export manager's objects as the flow-analytics commands read
// and steer them. Every read and change goes through the objects' own
// locks; a flow listing copies the flows' fields under the aggregator's
// lock and builds their JSON objects after it is released.
#include "exporter/firewall/fw_pace_views.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include "openvswitch/json.h"
#include "openvswitch/shash.h"
}

#include "exporter/core/app_names.h"
#include "flowexport/flow_export.h"
#include "flowexport/json_text.h"
#include "flowexport/kif_stats.h"
#include "flowexport/pace_manager.h"
#include "fwflows/pace_flow_aggregator.h"

namespace ozn::exporter::firewall {
namespace {

// A flow's fields taken out of the aggregator's tables.
class CopiedFlow : public IExportFlow {
 public:
  explicit CopiedFlow(FlowJsonFields fields) : fields_(std::move(fields)) {}
  // The copy has no message to hand out or release, so JsonFields is the one accessor that returns
  // content.
  std::shared_ptr<talvor::ozn::pace::FlowRecordMsg> ToFlowRecordMsg(bool) override { return nullptr; }
  void ReleaseFlowMsg() override {}
  FlowJsonFields JsonFields() const override { return fields_; }

 private:
  FlowJsonFields fields_;
};

// The flow's members, as the dump files write them, put into `object`.
bool FillFlowObject(const CopiedFlow& flow, json* object) {
  if (object == nullptr) return false;
  JsonText text;
  if (!FlowExport::ToJson(flow, text)) return false;
  // On a parse error json_from_string returns a JSON string holding the error text, not null, so
  // the type test below is what detects failure.
  json* parsed = json_from_string(text.text().c_str());
  const bool ok = parsed->type == JSON_OBJECT;
  if (ok) {
    const shash* members = json_object(parsed);
    // shash_sort allocates only the array of node pointers, hence the std::free below; the nodes
    // themselves still belong to `parsed`.
    const shash_node** nodes = shash_sort(members);
    for (size_t i = 0; i < shash_count(members); ++i) {
      // The clone gives `object` its own hold on the value, which must survive
      // json_destroy(parsed). A member of the same name already in `object` is replaced.
      json_object_put(object, nodes[i]->name, json_clone(static_cast<const json*>(nodes[i]->data)));
    }
    std::free(nodes);
  }
  json_destroy(parsed);
  return ok;
}

// Shares ownership of the aggregator, so it stays alive for the command even if the manager
// replaces it. Some calls go to the wrapper and others to the inner aggregator(); for instance,
// the mask is read from the inner one but set through the wrapper.
class AggregatorView : public FlowAggregatorView {
 public:
  explicit AggregatorView(std::shared_ptr<fwflows::PaceFlowAggregator> flows) : flows_(std::move(flows)) {}

  // Settings, mask, address texts and export state are fetched by separate calls, so a change made
  // in between can show in one part of the result and not in another.
  AggregatorSettings Settings() override {
    CDFWFlowAggregator& aggregator = flows_->aggregator();
    const CDFWFlowAggregator::Settings s = aggregator.GetSettings();
    AggregatorSettings out;
    out.enabled = s.enabled != 0;
    out.collectActive = s.collectActive != 0;
    out.maxAggregatedFlows = s.maxAggregatedFlows;
    out.maxActiveFlows = s.maxActiveFlows;
    out.exportInterval = s.exportInterval;
    out.longLivedInterval = s.longLivedInterval;
    out.l7AttributeExport = s.l7AttributeExport;
    out.l7CopyMode = s.l7CopyMode;
    out.mask = aggregator.GetAggregationMask();
    CDFWFlowAggregator::AddressTexts texts = aggregator.GetAddressTexts();
    out.v4Cidr = std::move(texts.v4Cidr);
    out.v4Ip = std::move(texts.v4Ip);
    out.v6Cidr = std::move(texts.v6Cidr);
    out.v6Ip = std::move(texts.v6Ip);
    // The callback copies everything it needs and keeps no reference to `state`. With application
    // 7 holding protocol 6 and ports 443 and 80, the result is appIdPortMap[7][6] = {443, 80}, the
    // ports in their stored order.
    aggregator.WithExportState([&out](fwflows::FlowExportState& state) {
      for (const auto& [appId, protocols] : state.appIdPortMap) {
        auto& byProtocol = out.appIdPortMap[appId];
        for (const auto& [protocol, ports] : protocols) {
          byProtocol[uint32_t(protocol)].assign(ports.begin(), ports.end());
        }
      }
    });
    return out;
  }
  std::string AppName(uint32_t appId) override { return AppIdName(appId); }
  uint32_t Mask() override { return flows_->aggregator().GetAggregationMask(); }
  void SetMask(uint32_t mask) override { flows_->SetAggregationMask(mask); }
  void SetL7AttributeExport(uint8_t value) override { flows_->aggregator().l7AttributeExport = value; }
  // Any value but 0 turns the mode on, so 1 and 2 have the same effect, whereas the attribute
  // export above stores its value unchanged.
  void SetL7CopyMode(uint8_t value) override { flows_->aggregator().SetL7CopyMode(value != 0); }
  bool SetDump(bool now, bool asJson, const std::string& path) override {
    return flows_->SetFlowDump(now, asJson, path);
  }
  void ClearDump() override { flows_->ClearFlowDump(); }
  std::vector<FlowToJson> CopyFlows(FlowKind kind) override {
    std::vector<FlowToJson> out;
    // Moves each flow's fields into its own closure, so the results can run later, without the
    // aggregator's lock and even after this view is gone. CopiedFlow must stay copyable because
    // std::function requires that of what it stores.
    for (FlowJsonFields& fields : flows_->CopyFlowFields(kind == FlowKind::kActive)) {
      out.emplace_back([flow = CopiedFlow(std::move(fields))](json* object) { return FillFlowObject(flow, object); });
    }
    return out;
  }

 private:
  const std::shared_ptr<fwflows::PaceFlowAggregator> flows_;
};

class KifView : public KifStatsView {
 public:
  explicit KifView(std::shared_ptr<CDFWKifStats> kif) : kif_(std::move(kif)) {}
  bool SetDump(bool now, bool asJson, const std::string& path) override { return kif_->SetDump(now, asJson, path); }
  bool ClearDump() override { return kif_->ClearDump(); }

 private:
  const std::shared_ptr<CDFWKifStats> kif_;
};

class ProfileView : public PaceProfileView {
 public:
  explicit ProfileView(std::shared_ptr<CDFWPaceConfigProfile> profile) : profile_(std::move(profile)) {}
  bool SetDefaultConfig(bool enable, const std::string& broker) override {
    return profile_->ApplyDefaultConfig(enable, broker);
  }

 private:
  const std::shared_ptr<CDFWPaceConfigProfile> profile_;
};

}  // namespace

// The manager hands out the aggregator by its interface, so the cast is needed to reach the
// concrete class. The result is null both without an aggregator and with one of another type.
std::shared_ptr<FlowAggregatorView> PaceAggregatorView(CDFWPaceManager& manager) {
  auto flows = std::dynamic_pointer_cast<fwflows::PaceFlowAggregator>(manager.FlowAggregator());
  return flows != nullptr ? std::make_shared<AggregatorView>(std::move(flows)) : nullptr;
}

// Tests the one pointer it fetched rather than asking the manager twice, as a stop in between
// could turn the second answer null.
std::shared_ptr<KifStatsView> PaceKifStatsView(CDFWPaceManager& manager) {
  auto kif = manager.KifStats();
  return kif != nullptr ? std::make_shared<KifView>(std::move(kif)) : nullptr;
}

std::shared_ptr<PaceProfileView> PaceProfileViewOf(CDFWPaceManager& manager) {
  auto profile = manager.ConfigProfile();
  return profile != nullptr ? std::make_shared<ProfileView>(std::move(profile)) : nullptr;
}

}  // namespace ozn::exporter::firewall
