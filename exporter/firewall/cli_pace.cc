// The flow-analytics commands: the aggregator's settings, masks, dumps and
// flows, and the producer's counters and configuration.
#include <string>

extern "C" {
#include "unixctl.h"
}

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/firewall/cli_args.h"
#include "exporter/firewall/cli_reply.h"
#include "exporter/firewall/fw_parts.h"
#include "fwkafka/kafka_client.h"

namespace ozn::exporter::firewall {
namespace {

// The number of flows to go through when the command gives no count.
constexpr uint32_t kDefaultFlowCount = 100;
constexpr const char* kNoAggregator = "Flow aggregator does not exist.";
constexpr const char* kNoAggregatorCli = "CliServer: Flow aggregator does not exist.";

// Looked up anew for each command. The returned shared pointer keeps the object alive while the
// handler works, even if the parts are replaced meanwhile.
std::shared_ptr<FlowAnalytics> Analytics() { return GetFirewallParts().analytics; }

// Null when either the analytics or its aggregator is missing, so callers have a single pointer to
// test.
std::shared_ptr<FlowAggregatorView> Aggregator() {
  const auto analytics = Analytics();
  return analytics != nullptr ? analytics->Aggregator() : nullptr;
}

std::shared_ptr<CDFWKafkaClient> Kafka() {
  const auto analytics = Analytics();
  return analytics != nullptr ? analytics->Kafka() : nullptr;
}

json* Result(const char* member, bool ok) { return Member(member, json_string_create(ok ? "successful" : "failed")); }

// Names come in ascending bit order, because the table is an ordered map, and not in the order in
// which they were set. Bits without a name are left out: kDefaultMask shows as si, di, p, dp, d,
// r, sid, without a trace of its top bit.
json* MaskNames(uint32_t mask) {
  json* names = json_array_create_empty();
  for (const auto& [bit, name] : BitMasks()) {
    if ((mask & bit) != 0) json_array_add(names, json_string_create(name.c_str()));
  }
  return names;
}

// Null for other numbers tells AppPortMap to print the number instead.
const char* ProtocolName(uint32_t protocol) {
  switch (protocol) {
    case 1: return "any";
    case 2: return "tcp";
    case 3: return "udp";
    case 4: return "sctp";
    default: return nullptr;
  }
}

// Each application becomes an object of its own in the list, mapping protocol names to ports, for
// example protocol 2 with ports 80 and 443 as {"tcp":[80,443]}. Separate objects let several
// applications without a name appear side by side as UNKNOWN, where one shared object could hold
// that key only once.
json* AppPortMap(FlowAggregatorView& aggregator, const AggregatorSettings& settings) {
  json* list = json_array_create_empty();
  for (const auto& [appId, protocols] : settings.appIdPortMap) {
    json* byProtocol = json_object_create();
    for (const auto& [protocol, ports] : protocols) {
      json* portList = json_array_create_empty();
      for (const uint32_t port : ports) json_array_add(portList, json_integer_create(port));
      // A number without a name shows as the number.
      const char* name = ProtocolName(protocol);
      // The temporary string from to_string lives until the end of this full expression, so its
      // text is still valid during the call.
      json_object_put(byProtocol, name != nullptr ? name : std::to_string(protocol).c_str(), portList);
    }
    std::string appName = aggregator.AppName(appId);
    if (appName.empty()) appName = "UNKNOWN";
    json_array_add(list, Member(appName.c_str(), byProtocol));
  }
  return ListOrNone(list, "None");
}

// Accepts a null client and then writes false and empty texts, so the reply has the same members
// with or without a producer. The pointer is only borrowed for the call.
void PutKafka(json* object, CDFWKafkaClient* kafka, bool withCertificate) {
  json_object_put(object, "telvaneEnabledFlag", json_boolean_create(kafka != nullptr && kafka->Enabled()));
  json_object_put_string(object, "telvaneBroker", kafka != nullptr ? kafka->Brokers().c_str() : "");
  if (withCertificate) {
    // The producer keeps its certificate to itself; its file is what counts.
    json_object_put_string(object, "telvaneCert", "");
    json_object_put_string(object, "telvaneStore", "");
  }
}

}  // namespace

// Builds the reply from one copy of the aggregator's settings, so its members all come from the
// same Settings call. Without an aggregator the member still appears, holding ["none"].
void GetPaceConfig(unixctl_conn* conn, int, const char*[], void*) {
  AGG_LOG(OZN_INFO).put("CliServer: getting telvane config information");
  const auto aggregator = Aggregator();
  if (aggregator == nullptr) {
    AGG_LOG(OZN_WARNING).put("%s", kNoAggregator);
    Reply(conn, Member("telvaneCfg", StringList({})));
    return;
  }
  const AggregatorSettings s = aggregator->Settings();
  json* cfg = json_object_create();
  // This must come before the flag below, since a later put under the same name replaces the
  // earlier value. The temporary shared pointer keeps the client alive until the call returns.
  PutKafka(cfg, Kafka().get(), true);
  // The aggregator's own flag wins over the producer's.
  json_object_put(cfg, "telvaneEnabledFlag", json_boolean_create(s.enabled));
  json_object_put(cfg, "collectActiveFlag", json_boolean_create(s.collectActive));
  json_object_put(cfg, "maxAggregatedFlows", json_integer_create(s.maxAggregatedFlows));
  json_object_put(cfg, "maxActiveFlows", json_integer_create(s.maxActiveFlows));
  json_object_put(cfg, "exportInterval", json_integer_create(s.exportInterval));
  json_object_put(cfg, "longLivedInterval", json_integer_create(s.longLivedInterval));
  json_object_put(cfg, "l7AttributeExport", json_integer_create(s.l7AttributeExport));
  json_object_put(cfg, "l7CopyMode", json_integer_create(s.l7CopyMode));
  json_object_put(cfg, "aggregationBitMask", MaskNames(s.mask));
  json_object_put(cfg, "v4Cidr", StringList(s.v4Cidr, "None"));
  json_object_put(cfg, "v4Ip", StringList(s.v4Ip, "None"));
  json_object_put(cfg, "v6Cidr", StringList(s.v6Cidr, "None"));
  json_object_put(cfg, "v6Ip", StringList(s.v6Ip, "None"));
  json_object_put(cfg, "appIdPortMap", AppPortMap(*aggregator, s));
  // The single object is wrapped in an array, so the member is an array here as well as in the
  // reply without an aggregator.
  Reply(conn, Member("telvaneCfg", json_array_create_1(cfg)));
}

// "default" and "clear" go through the configuration profile, while "l7" and "copy" go straight to
// the aggregator. A missing profile refuses all four. The registration demands at least one
// argument, which is why argv[1] is read unchecked and argv[2] is not.
void SetPaceConfig(unixctl_conn* conn, int argc, const char* argv[], void*) {
  constexpr const char* kMember = "telvane configuration";
  const std::string option = argv[1];
  const bool hasValue = argc > 2;
  const std::string value = hasValue ? argv[2] : "";
  AGG_LOG(OZN_INFO).put("CliServer: setting telvane: %s", option.c_str());
  const auto analytics = Analytics();
  const auto profile = analytics != nullptr ? analytics->Profile() : nullptr;
  if (profile == nullptr) {
    AGG_LOG(OZN_WARNING).put("CliServer: UPM service client does not exist.");
    Reply(conn, Result(kMember, false));
    return;
  }
  bool ok = false;
  if (option == "default") {
    profile->SetDefaultConfig(true, value);
    ok = true;
  } else if (option == "clear") {
    profile->SetDefaultConfig(false, "");
    ok = true;
  } else if (option == "l7" || option == "copy") {
    // A plain value, not the optional: GCC's -O2 flow analysis takes the
    // optional's payload for unset on the branches below.
    int on = -1;
    // A missing value and one other than "on" or "off" both leave -1, so one test below refuses
    // either.
    if (hasValue) {
      if (const std::optional<uint8_t> parsed = ParseOnOff(value)) on = *parsed;
    }
    // Taken from the analytics object already held, not looked up again, so profile and aggregator
    // belong together.
    const auto aggregator = analytics->Aggregator();
    if (on < 0) {
      AGG_LOG(OZN_WARNING).put("CliServer: invalid argument: %s.", value.c_str());
    } else if (aggregator == nullptr) {
      AGG_LOG(OZN_WARNING).put("%s", kNoAggregatorCli);
    } else {
      if (option == "l7") {
        // Only 0 or 1 can arrive here, so the narrowing loses nothing.
        aggregator->SetL7AttributeExport(uint8_t(on));
      } else {
        aggregator->SetL7CopyMode(uint8_t(on));
      }
      ok = true;
    }
  } else {
    AGG_LOG(OZN_WARNING).put("CliServer: Unknown set option: %s.", option.c_str());
  }
  Reply(conn, Result(kMember, ok));
}

// Reports the same names that the full configuration lists under aggregationBitMask. A mask
// without named bits gives an empty array, while a missing aggregator gives ["none"].
void GetPaceMasks(unixctl_conn* conn, int, const char*[], void*) {
  AGG_LOG(OZN_INFO).put("CliServer: getting telvane aggregation masks");
  const auto aggregator = Aggregator();
  if (aggregator == nullptr) {
    AGG_LOG(OZN_WARNING).put("%s", kNoAggregator);
    Reply(conn, Member("telvaneMasks", StringList({})));
    return;
  }
  Reply(conn, Member("telvaneMasks", MaskNames(aggregator->Mask())));
}

void SetPaceMasks(unixctl_conn* conn, int, const char* argv[], void*) {
  constexpr const char* kMember = "telvane aggregation mask config";
  AGG_LOG(OZN_INFO).put("CliServer: setting telvane masks to: %s", argv[1]);
  const auto aggregator = Aggregator();
  if (aggregator == nullptr) {
    AGG_LOG(OZN_WARNING).put("%s", kNoAggregatorCli);
    Reply(conn, Result(kMember, false));
    return;
  }
  // The list describes the whole mask, not a change to the present one: "si" alone yields
  // 0x80000100, whatever was set before. Refused text leaves the aggregator untouched.
  const MaskParse parsed = ParseMaskList(argv[1]);
  if (!parsed.mask) {
    AGG_LOG(OZN_INFO).put("CliServer: unknown mask string: %s", parsed.unknownItem.c_str());
  } else {
    aggregator->SetMask(*parsed.mask);
  }
  Reply(conn, Result(kMember, parsed.mask.has_value()));
}

// Controls the dumps of two parts, the aggregator and the kif statistics, and reports success only
// if both went along. Exactly three arguments are registered, so even "clear" comes with a format
// and a path.
void SetPaceDump(unixctl_conn* conn, int, const char* argv[], void*) {
  constexpr const char* kMember = "Set telvane dump flows";
  AGG_LOG(OZN_INFO).put("CliServer: setting telvane dump options: %s, format: %s, path: %s", argv[1], argv[2],
                        argv[3]);
  const auto analytics = Analytics();
  const auto aggregator = analytics != nullptr ? analytics->Aggregator() : nullptr;
  if (aggregator == nullptr) {
    AGG_LOG(OZN_WARNING).put("%s", kNoAggregatorCli);
    Reply(conn, Result(kMember, false));
    return;
  }
  const std::optional<DumpOption> option = ParseDumpOption(argv[1]);
  const std::optional<bool> asJson = ParseDumpFormat(argv[2]);
  if (!option) {
    AGG_LOG(OZN_WARNING).put("CliServer: Unknown set option: %s.", argv[1]);
  }
  // Checked only with a valid option, so a command with both arguments wrong logs just the option.
  if (option && !asJson) {
    AGG_LOG(OZN_WARNING).put("CliServer: unsupported format: %s.", argv[2]);
  }
  // The analytics pointer can't be null here, because a null one leaves the aggregator null and
  // has returned above.
  const auto kifStats = analytics->KifStats();
  bool ok = false;
  // Both arguments must parse before anything is touched, so "clear" with an unsupported format
  // clears nothing.
  if (option && asJson) {
    if (*option == DumpOption::kClear) {
      aggregator->ClearDump();
      ok = kifStats != nullptr && kifStats->ClearDump();
    } else {
      // With "clear" handled above, false can only mean "export".
      const bool now = *option == DumpOption::kNow;
      // The order counts: the statistics are asked only after the aggregator has accepted the
      // dump.
      ok = aggregator->SetDump(now, *asJson, argv[3]) && kifStats != nullptr &&
           kifStats->SetDump(now, *asJson, argv[3]);
    }
  }
  Reply(conn, Result(kMember, ok));
}

// Copies the chosen kind of flow from the aggregator and lets each one write itself into a JSON
// object, up to the requested count. No kind means the aggregated flows.
void GetPaceFlows(unixctl_conn* conn, int argc, const char* argv[], void*) {
  AGG_LOG(OZN_INFO).put("CliServer: getting telvane flows");
  const std::string kind = argc > 1 ? argv[1] : "";
  if (argc > 1) {
    AGG_LOG(OZN_INFO).put("CliServer: flow type: %s", kind.c_str());
  }
  uint32_t remaining = kDefaultFlowCount;
  if (argc > 2) {
    const std::optional<uint32_t> count = ParseDecimal(argv[2], UINT32_MAX);
    // A bad count is answered with a socket error, unlike an unknown flow kind, which is logged
    // and gives ["none"]. The return keeps the command to one reply.
    if (!count) {
      AGG_LOG(OZN_WARNING).put("CliServer: invalid argument: %s.", argv[2]);
      unixctl_command_reply_error(conn, "invalid count: a decimal number from 0 to 4294967295 is expected");
      return;
    }
    remaining = *count;
    AGG_LOG(OZN_INFO).put("CliServer: flow count max: %u", remaining);
  }
  const auto aggregator = Aggregator();
  if (aggregator == nullptr) {
    AGG_LOG(OZN_WARNING).put("%s", kNoAggregatorCli);
    Reply(conn, Member("telvaneFlows", StringList({})));
    return;
  }
  // Each entry is a callable that fills an object and tells whether it did.
  std::vector<FlowToJson> flows;
  if (kind.empty() || kind == "aggregated") {
    flows = aggregator->CopyFlows(FlowKind::kAggregated);
  } else if (kind == "active") {
    flows = aggregator->CopyFlows(FlowKind::kActive);
  } else {
    AGG_LOG(OZN_WARNING).put("CliServer: Unknown get flows option: %s.", kind.c_str());
  }
  AGG_LOG(OZN_INFO).put("CliServer: flows size: %u", unsigned(flows.size()));
  json* list = json_array_create_empty();
  // The limit counts entries visited, not entries listed. With a count of 3 and a second flow that
  // declines, two flows are shown.
  for (const FlowToJson& flow : flows) {
    if (flow) {
      json* object = json_object_create();
      if (flow(object)) {
        json_array_add(list, object);
      } else {
        // The object has not been added to the list, so nothing else would free it.
        json_destroy(object);
      }
    }
    // A count of 0 walks past zero and lists every flow.
    if (--remaining == 0) break;
  }
  Reply(conn, Member("telvaneFlows", ListOrNone(list)));
}

// The reply carries the producer's flag and brokers in any case. With "ack" the statistics are one
// object of totals, without an argument one object per topic slot. An unknown option or a missing
// client leaves the list empty, which shows as ["none"].
void GetPaceStats(unixctl_conn* conn, int argc, const char* argv[], void*) {
  AGG_LOG(OZN_INFO).put("CliServer: getting telvane stats");
  const auto kafka = Kafka();
  json* reply = json_object_create();
  PutKafka(reply, kafka.get(), false);
  json* list = json_array_create_empty();
  const std::string option = argc > 1 ? argv[1] : "";
  if (argc > 1 && option != "ack") {
    AGG_LOG(OZN_WARNING).put("CliServer: Unknown get stats option: %s.", option.c_str());
  } else if (kafka != nullptr && option == "ack") {
    json* totals = json_object_create();
    json_object_put(totals, "total_sent", json_integer_create(static_cast<long long>(kafka->MessagesSent())));
    json_object_put(totals, "total_acked", json_integer_create(static_cast<long long>(kafka->MessagesDelivered())));
    json_array_add(list, totals);
  } else if (kafka != nullptr) {
    for (uint32_t slot = 0; slot < kTopicSlots; ++slot) {
      // The slot is held by value, so the name and counters of an entry come from one GetTopic
      // call.
      const KafkaTopicSlot topic = kafka->GetTopic(slot);
      json* entry = json_object_create();
      json_object_put_string(entry, "topic", topic.name.c_str());
      json_object_put(entry, "items_sent", json_integer_create(static_cast<long long>(topic.itemsSent)));
      json_object_put(entry, "msgs_sent", json_integer_create(static_cast<long long>(topic.messagesSent)));
      json_object_put(entry, "bytes_sent", json_integer_create(static_cast<long long>(topic.bytesSent)));
      json_array_add(list, entry);
    }
  }
  json_object_put(reply, "telvaneStats", ListOrNone(list));
  Reply(conn, reply);
}

// Each setting becomes an object with one member. Without a client the reply is an empty array,
// not ["none"], because this list does not pass through ListOrNone.
void GetPaceKafkaCfg(unixctl_conn* conn, int, const char*[], void*) {
  AGG_LOG(OZN_INFO).put("CliServer: getting telvane kafka client config");
  json* list = json_array_create_empty();
  if (const auto kafka = Kafka()) {
    for (const auto& [name, value] : kafka->EffectiveConfig()) {
      json_array_add(list, Member(name.c_str(), json_string_create(value.c_str())));
    }
  }
  Reply(conn, Member("telvaneKafkaCfg", list));
}

}  // namespace ozn::exporter::firewall
