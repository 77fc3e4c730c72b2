#include <algorithm>
#include <unordered_map>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "agents/config/store/decoder_util.h"

namespace CfgAgent::Decoder {

namespace pb = google::protobuf;

namespace detail {

bool HasFieldNumber(const pb::Message& msg, int number) {
  const pb::FieldDescriptor* field = msg.GetDescriptor()->FindFieldByNumber(number);
  if (field == nullptr) return false;
  const pb::Reflection* r = msg.GetReflection();
  return field->is_repeated() ? r->FieldSize(msg, field) > 0 : r->HasField(msg, field);
}

std::string TakeFields(pb::Message& msg, const std::vector<int>& numbers) {
  std::vector<const pb::FieldDescriptor*> fields;
  for (int n : numbers) {
    if (const pb::FieldDescriptor* f = msg.GetDescriptor()->FindFieldByNumber(n)) fields.push_back(f);
  }
  std::unique_ptr<pb::Message> fresh(msg.New());
  msg.GetReflection()->SwapFields(&msg, fresh.get(), fields);
  return fresh->SerializeAsString();
}

namespace {

// The bytes of each top-level field numbered below `limit`, in wire order
// (a repeated field's elements one after another); false when the bytes do
// not read as a message.
bool SplitFields(const std::string& wire, int limit, std::vector<std::string>& out) {
  out.assign(static_cast<size_t>(limit), std::string());
  pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(wire.data()), static_cast<int>(wire.size()));
  for (;;) {
    const int start = in.CurrentPosition();
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return in.CurrentPosition() == static_cast<int>(wire.size());
    if (!pb::internal::WireFormatLite::SkipField(&in, tag)) return false;
    const int number = static_cast<int>(pb::internal::WireFormatLite::GetTagFieldNumber(tag));
    if (number < limit) out[static_cast<size_t>(number)].append(wire, static_cast<size_t>(start),
                                                                 static_cast<size_t>(in.CurrentPosition() - start));
  }
}

}  // namespace

void ObjectWithProperties(uint32_t type, const std::string& id, uint32_t op, pb::Message& msg,
                          const std::string& wire, const std::vector<TrackedField>& fields, UpdateList& rows) {
  if (op == OP_CLEAR) {
    rows.emplace_back(type, id, OPERATION_DELETE, INVALID_PROPERTY, std::string());
    return;
  }
  if (op != OP_SET) return;
  rows.emplace_back(type, id, OPERATION_UPDATE, INVALID_PROPERTY, std::string());
  // One pass over the bytes instead of a message per field.
  int limit = 0;
  for (const TrackedField& f : fields) limit = std::max(limit, f.number + 1);
  thread_local std::vector<std::string> split;
  const bool raw = SplitFields(wire, limit, split);
  for (const TrackedField& f : fields) {
    if (HasFieldNumber(msg, f.number)) {
      std::string& bytes = split[static_cast<size_t>(f.number)];
      rows.emplace_back(type, id, OPERATION_UPDATE, f.property,
                        raw && !bytes.empty() ? std::move(bytes) : TakeFields(msg, {f.number}));
    } else {
      rows.emplace_back(type, id, OPERATION_DELETE, f.property, std::string());
    }
  }
}

void WholeMessageRows(uint32_t type, const std::string& id, uint32_t op, const MonitorUpdateMsg& update,
                      const char* noOldBodyWarning, UpdateList& rows) {
  if (op == OP_SET) {
    rows.emplace_back(type, id, OPERATION_UPDATE, INVALID_PROPERTY, update.value());
  } else if (op == OP_CLEAR) {
    if (update.has_old_object_body()) {
      rows.emplace_back(type, id, OPERATION_DELETE, INVALID_PROPERTY, update.old_object_body());
    } else {
      CFGAGENT_LOG(LEVEL_WARN, "%1", noOldBodyWarning);
    }
  }
}

}  // namespace detail

namespace {

using Steps = std::vector<DecodeStep>;

const std::unordered_map<uint32_t, Steps>& Table() {
  namespace v = talvor::ozn::velkdb;
  static const auto* table = new std::unordered_map<uint32_t, Steps>{
      {v::LOG_SWITCH_CONFIG, {{DecodeLogSwitchConfig, {CONFIGCACHE}}}},
      {v::LOG_SWITCH_PORT_CONFIG, {{DecodeLogSwitchPortConfig, {CONFIGCACHE}}}},
      {v::TRANSPORT_NODE_CONFIG, {{DecodeTransportNodeConfig, {CONFIGCACHE, CONFIGAPP}}}},
      {v::BRIDGE_CLUSTER_CONFIG, {{DecodeBridgeClusterConfig, {CONFIGCACHE}}}},
      {v::PORT_MIRROR_SESSION, {{DecodePortMirrorSession, {CONFIGCACHE}}}},
      {v::IPFIX_CONFIGURATION, {{DecodeIpfixConfiguration, {CONFIGCACHE}}}},
      {v::PROFILE, {{DecodeProfile, {CONFIGCACHE}}}},
      {v::ENTITY_GROUP_RELATION,
       {{DecodeEntityGroupRelation, {CONFIGCACHE}}, {DecodeDfwEntityGroupRelation, {DFW, LB}}}},
      {v::CONTAINER, {{DecodeContainer, {CONFIGCACHE}}, {DecodeDfwContainer, {DFW, LB}}}},
      {v::CONTEXT_PROFILE, {{DecodeContextProfile, {DFW, IDS}}}},
      {v::IDS_SIGNATURES, {{DecodeIdsSignatures, {IDS}}}},
      {v::VTEP_GROUP, {{DecodeVtepGroup, {L2CACHE}}}},
      {v::LOG_SWITCH_FIB, {{DecodeLogSwitchFib, {L2CACHE}}}},
      {v::ROUTING_DOMAIN_FIB, {{DecodeRoutingDomainFib, {L2CACHE}}}},
      {v::LOG_ROUTER_CONFIG, {{DecodeLogRouterConfig, {L3CACHE}}}},
      {v::LOG_ROUTER_PORT_CONFIG, {{DecodeLogRouterPortConfig, {L3CACHE}}}},
      {v::FIB, {{DecodeFib, {L3CACHE}}}},
      {v::ARP_TABLE_CONFIG, {{DecodeArpTableConfig, {L3CACHE}}}},
      {v::PREFIX_LIST, {{DecodePrefixList, {L3CACHE}}}},
      {v::RULE, {{DecodeRule, {DFW}}}},
      {v::RULE_SECTION, {{DecodeRuleSection, {DFW}}}},
      {v::CONFIG_SPAN, {{DecodeConfigSpan, {DFW, CONFIGAPP}}}},
      {v::DA_VIF, {{DecodeDaVif, {CONFIGAPP}}}},
      {v::CORVANE_CHANNEL_GLOBAL_CONFIG, {{DecodeCorvaneChannelGlobalConfig, {CONFIGAPP}}}},
      {v::CORVANE_CHANNEL_VIF_CONFIG, {{DecodeCorvaneChannelVifConfig, {CONFIGAPP}}}},
      {v::VUR_SESSION, {{DecodeVurSession, {CONFIGAPP, L2APP}}}},
      {v::SI_REDIRECTION_POLICY, {{DecodeSiRedirectionPolicy, {SIAPP}}}},
      {v::SI_SERVICE_CHAIN, {{DecodeSiServiceChain, {SIAPP}}}},
      {v::SI_SERVICE_PATH, {{DecodeSiServicePath, {SIAPP}}}},
      {v::BARRIER, {{DecodeBarrier, {DFW, L3CACHE, IDS}}}},
      {v::GLOBAL_CONFIG, {{DecodeGlobalConfig, {L3CACHE, L2APP, DFW, IDS, CONFIGAPP}}}},
      {v::MULTICAST_CONFIG, {{DecodeMulticastConfig, {L3CACHE}}}},
      {v::NDRA_PROFILE_CONFIG, {{DecodeNdraProfileConfig, {L3CACHE}}}},
      {v::DAD_PROFILE_CONFIG, {{DecodeDadProfileConfig, {L3CACHE}}}},
      {v::LOG_ROUTER_PORT_FIB_DAD_STATE, {{DecodeLogRouterPortFibDadState, {L3CACHE}}}},
      {v::LB_SERVICE, {{DecodeLbService, {LB}}}},
      {v::LB_VIRTUAL_SERVER, {{DecodeLbVirtualServer, {LB}}}},
      {v::LB_POOL, {{DecodeLbPool, {LB}}}},
      {v::LB_APPLICATION_PROFILE, {{DecodeLbApplicationProfile, {LB}}}},
      {v::LB_PERSISTENCE_PROFILE, {{DecodeLbPersistenceProfile, {LB}}}},
      {v::DRAMM_CLUSTER_HOST_CONFIG, {{DecodeDrammClusterHostConfig, {IDS, DFW}}}},
  };
  return *table;
}

}  // namespace

const std::vector<DecodeStep>* StepsFor(uint32_t objectType) {
  auto it = Table().find(objectType);
  return it == Table().end() ? nullptr : &it->second;
}

}  // namespace CfgAgent::Decoder
