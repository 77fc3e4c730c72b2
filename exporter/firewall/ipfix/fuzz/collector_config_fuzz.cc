// Collector configurations and template selections as the store hands
// them over, and flow records as the firewall module returns them, from
// arbitrary bytes. The first byte picks which; nothing is sent anywhere.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fw_ipfix/ipfix_collector.h"
#include "fw_ipfix/ipfix_module.h"
#include "fw_ipfix/ipfix_packet.h"
#include "fw_ipfix/ipfix_template.h"
#include "talvor/ozn/firewall/firewall_lcp.pb.h"

namespace {

using namespace ozn::exporter::fw;

// The refresh command does nothing and the ruleset directory is not meant to exist, which keeps
// the host's own firewall settings out of the run.
std::shared_ptr<const IpfixHostFirewall> Firewall() {
  auto fw = std::make_shared<IpfixHostFirewall>();
  fw->rulesetDir = "/nonexistent/ipfix-fuzz";
  fw->refreshCommand = {"/bin/true"};
  return fw;
}

class Profile : public IpfixModuleProfile {
 public:
  Profile() : config_(std::make_shared<CLumoIpfixCollectorConfig>(Firewall())) {
    v4_.Configure(nullptr);
    v6_.Configure(nullptr);
    // A configuration without collectors: messages are built, none leaves.
    auto msg = std::make_unique<talvor::ozn::firewall::LcpFirewallMsg>();
    // Touching the submessage is enough to make it present; without it Apply would return 3 and
    // keep nothing.
    msg->mutable_ipfix_collector_config();
    config_->Apply(std::move(msg));
  }
  const std::string& uuidText() const override { return uuid_; }
  bool isUsed() const override { return true; }
  ILumoIpfixTemplate* templateV4() override { return &v4_; }
  ILumoIpfixTemplate* templateV6() override { return &v6_; }
  std::shared_ptr<CLumoIpfixCollectorConfig> collectorConfig() const override { return config_; }
  uint32_t pollInterval() const override { return 60; }

 private:
  std::string uuid_ = "fuzz";
  CLumoIpfixTemplateV4 v4_;
  CLumoIpfixTemplateV6 v6_;
  std::shared_ptr<CLumoIpfixCollectorConfig> config_;
};

void Collectors(const uint8_t* data, size_t size) {
  auto msg = std::make_unique<talvor::ozn::firewall::LcpFirewallMsg>();
  if (!msg->ParseFromArray(data, int(size))) return;
  // Copied before the first Apply takes the message away. The second Apply then meets collectors
  // that the same configuration already set up.
  auto again = std::make_unique<talvor::ozn::firewall::LcpFirewallMsg>(*msg);
  CLumoIpfixCollectorConfig config(Firewall());
  config.Apply(std::move(msg));
  config.Apply(std::move(again));
  (void)config.Snapshot();
}

void Selection(const uint8_t* data, size_t size) {
  talvor::ozn::firewall::TemplateParamsMsg selection;
  if (!selection.ParseFromArray(data, int(size))) return;
  CLumoIpfixTemplateV4 v4;
  CLumoIpfixTemplateV6 v6;
  v4.Configure(&selection);
  v6.Configure(&selection);
  // The message is given pointers to both templates, so they are declared before it and outlive
  // it.
  CLumoIpfixPacket message(&v4, &v6);
  message.AddTemplateSet(1);
}

void Flows(const uint8_t* data, size_t size) {
  if (size == 0) return;  // a size of 0 would mean bare records of the count
  // Built once and kept across inputs, while the module is new for each.
  static Profile profile;
  // A fixed clock keeps the time out of the result, so an input can be replayed.
  CLumoIpfixModule module(profile, [] { return time_t(1700000000); });
  // One more than the whole records that fit, so the count promises more than the data holds and
  // the size passed along has to bound the reading. Data shorter than one record still gives 1.
  const uint32_t count = uint32_t(size / kKernelFlowRecordSize) + 1;
  // The VIF id is up to 40 bytes of the same data, built with a length so that zero bytes stay in
  // it.
  module.AddRecords(data, count, std::string(reinterpret_cast<const char*>(data), size < 40 ? size : 40), 0, size);
  module.ExportProfile(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The top bit is tested first, so 0xc0 goes to Flows although 0x40 is set too. The low six bits
  // change nothing, and the chosen target does not see this byte.
  if (data[0] & 0x80) {
    Flows(data + 1, size - 1);
  } else if (data[0] & 0x40) {
    Selection(data + 1, size - 1);
  } else {
    Collectors(data + 1, size - 1);
  }
  return 0;
}
