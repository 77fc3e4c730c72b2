// The store decoder: one function per monitored object type turns one
// monitor update {object type, operation wrapper, value, old body} into
// state-cache rows appended to the caller's list. Decoders are pure: they
// read the update, write the list and log, nothing else; a payload that does
// not parse is used as far as it was read.
//
// Shapes of the rows they build (object type T, serialized key K):
//   object with properties  SET   {T, K, 0, "", UPDATE} then per tracked field
//                                 {T, K, P, T-message holding only that field,
//                                 UPDATE}, or {T, K, P, "", DELETE} when absent
//                           CLEAR {T, K, 0, "", DELETE}
//   whole message           SET {T, K, 0, value, UPDATE};
//                           CLEAR {T, K, 0, old body, DELETE}
//   elements                one row per element added, replaced or removed
//                           (L2 tables UPDATE/DELETE, L3 tables APPEND/REMOVE)
// Any other top-level operation yields no row, except where a type's
// decoder says otherwise (barrier, session, service insertion, corvane).
#pragma once

#include <vector>

#include "agents/config/statecache/component.h"
#include "agents/config/statecache/types.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace talvor::ozn::velkdb {
class FibNextHopMsg;
}

namespace CfgAgent {

using MonitorUpdateMsg = talvor::ozn::velkdb::MonitorUpdateMsg;
using StateCacheEntry = VelkDBUpdateMsg;

namespace Decoder {

using DecodeFunction = void (*)(const MonitorUpdateMsg& update, UpdateList& rows);

// Switching objects: object with properties.
void DecodeLogSwitchConfig(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeLogSwitchPortConfig(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeTransportNodeConfig(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeBridgeClusterConfig(const MonitorUpdateMsg& update, UpdateList& rows);

// L2 forwarding tables: elements (deletes of REMOVE and UPDATE go to the
// front of the list), and the VTEP group whole.
void DecodeLogSwitchFib(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeRoutingDomainFib(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeVtepGroup(const MonitorUpdateMsg& update, UpdateList& rows);

// Mirroring, flow export, profiles, containers, groups, DA VIFs.
void DecodePortMirrorSession(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeIpfixConfiguration(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeProfile(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeContainer(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeEntityGroupRelation(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeDaVif(const MonitorUpdateMsg& update, UpdateList& rows);
// Whole messages for the firewall, intrusion detection and load balancer.
void DecodeRule(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeRuleSection(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeConfigSpan(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeDfwContainer(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeDfwEntityGroupRelation(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeContextProfile(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeIdsSignatures(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeLbService(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeLbVirtualServer(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeLbPool(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeLbApplicationProfile(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeLbPersistenceProfile(const MonitorUpdateMsg& update, UpdateList& rows);
// Service insertion: one row per update whatever the operation (0 for
// anything but SET and CLEAR).
void DecodeSiRedirectionPolicy(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeSiServiceChain(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeSiServicePath(const MonitorUpdateMsg& update, UpdateList& rows);

// Routing, corvane channel, session, barrier and global objects.
void DecodeLogRouterConfig(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeLogRouterPortConfig(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodePrefixList(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeFib(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeArpTableConfig(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeMulticastConfig(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeNdraProfileConfig(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeDadProfileConfig(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeLogRouterPortFibDadState(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeGlobalConfig(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeDrammClusterHostConfig(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeBarrier(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeVurSession(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeCorvaneChannelGlobalConfig(const MonitorUpdateMsg& update, UpdateList& rows);
void DecodeCorvaneChannelVifConfig(const MonitorUpdateMsg& update, UpdateList& rows);

// A next hop is usable with an address, a blackhole or as a static route;
// a usable one loses its blackhole action, route type and distance.
bool CheckFibNextHop(talvor::ozn::velkdb::FibNextHopMsg& hop);

// What the store client does with an update of one object type: each step
// runs one decoder on a fresh list and hands its rows to the components, in
// order.
struct DecodeStep {
  DecodeFunction decode;
  std::vector<ComponentType> components;
};
// Null for a type that has no decoder.
const std::vector<DecodeStep>* StepsFor(uint32_t objectType);

}  // namespace Decoder
}  // namespace CfgAgent
