// Monitor updates of any content, for every monitored object type, through
// the store client's intake: the decoders, the transaction ends (reverse
// updates merged, group relations mapped to containers, deletes first) and
// channel changes between them.
//
// Input: a run of records. 0xff ends a transaction, 0xfe turns the channel
// down and up again; any other byte b starts an update of type kTypes[b %
// N], followed by a flags byte (bit 0 op_msg, bit 1 value, bit 2 old body)
// and, for each field flagged, a u16 length (big-endian) and that many
// bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agents/config/fuzz/fuzz_reader.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/store/velkdb_client.h"

namespace {

using namespace CfgAgent;
namespace v = talvor::ozn::velkdb;

const v::ObjectType kTypes[] = {
    v::INVALID_OBJECT_TYPE,   v::LOG_SWITCH_CONFIG,  v::LOG_SWITCH_PORT_CONFIG, v::TRANSPORT_NODE_CONFIG,
    v::BRIDGE_CLUSTER_CONFIG, v::PORT_MIRROR_SESSION, v::IPFIX_CONFIGURATION,   v::PROFILE,
    v::CONTAINER,             v::ENTITY_GROUP_RELATION, v::CONTEXT_PROFILE,     v::IDS_SIGNATURES,
    v::VTEP_GROUP,            v::LOG_SWITCH_FIB,     v::ROUTING_DOMAIN_FIB,     v::LOG_ROUTER_CONFIG,
    v::LOG_ROUTER_PORT_CONFIG, v::FIB,               v::ARP_TABLE_CONFIG,       v::PREFIX_LIST,
    v::DA_VIF,                v::GLOBAL_CONFIG,      v::MULTICAST_CONFIG,       v::NDRA_PROFILE_CONFIG,
    v::DAD_PROFILE_CONFIG,    v::LOG_ROUTER_PORT_FIB_DAD_STATE, v::RULE,        v::RULE_SECTION,
    v::CONFIG_SPAN,           v::CORVANE_CHANNEL_GLOBAL_CONFIG, v::CORVANE_CHANNEL_VIF_CONFIG, v::VUR_SESSION,
    v::SI_REDIRECTION_POLICY, v::SI_SERVICE_CHAIN,   v::SI_SERVICE_PATH,        v::LB_SERVICE,
    v::LB_VIRTUAL_SERVER,     v::LB_POOL,            v::LB_APPLICATION_PROFILE, v::LB_PERSISTENCE_PROFILE,
    v::DRAMM_CLUSTER_HOST_CONFIG, v::BARRIER};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    cfgAgentLogLevel = LEVEL_OFF;
    cfgAgentLogConsoleOutput = false;
    return true;
  }();
  (void)quiet;
  auto queue = std::make_shared<DispatchQueue>();
  boost::intrusive_ptr<VelkdbClient> client(new VelkdbClient(queue, nullptr));
  client->ChannelStatusCB(true);
  FuzzReader in(data, size);
  while (in.more()) {
    const uint8_t b = in.byte();
    if (b == 0xff) {
      client->MonitorBarrierCB();
      continue;
    }
    if (b == 0xfe) {
      client->ChannelStatusCB(false);
      client->ChannelStatusCB(true);
      continue;
    }
    v::MonitorUpdateMsg update;
    update.set_object_type(kTypes[b % (sizeof kTypes / sizeof kTypes[0])]);
    const uint8_t flags = in.byte();
    if (flags & 1) update.set_op_msg(in.bytes(in.u16()));
    if (flags & 2) update.set_value(in.bytes(in.u16()));
    if (flags & 4) update.set_old_object_body(in.bytes(in.u16()));
    client->MonitorUpdateCB(update);
  }
  client->MonitorBarrierCB();
  while (queue->size() > 0) delete queue->Get();
  return 0;
}
