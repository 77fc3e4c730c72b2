// Reports of the traceflow module as packet-in observations: the module's
// codes become the schema's values, logical switches are found by VNI or
// VLAN. A code outside its table is logged and leaves its field unset; only
// an unknown report type fails the build.
#include <cstdio>
#include <mutex>

#include "agents/config/netsvc/traceflow_app.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "talvor/ozn/lcp/lcp_dp.pb.h"
#include "talvor/ozn/traceflow/traceflow.pb.h"

namespace CfgAgent {

namespace tf = talvor::ozn::traceflow;
using Obs = tf::TraceflowObservationMsg;

namespace {

// Component codes in host order, compared after be16toh. They must agree with the positions in
// kComponentNames and kComponents below; code 4, physical, has no constant because no branch here
// tests for it.
constexpr uint16_t kCompLogicalSwitch = 1, kCompLogicalRouter = 2, kCompFirewall = 3, kCompBridge = 5,
                   kCompServiceInsertion = 6, kCompSpoofguard = 7;
// Bits of the spoofguard flags byte. The first three say which match fields are present; kSpgIpv4
// only picks the address family and counts for the schema only together with kSpgIp. For example,
// 0x05 means a VLAN and an IPv6 address, 0x0c an IPv4 address alone.
constexpr uint8_t kSpgVlan = 0x01, kSpgMac = 0x02, kSpgIp = 0x04, kSpgIpv4 = 0x08;

// Indexed by report type minus TF_MSG_FORWARD, so the order must follow TfMsgType: type 2 is entry
// 0 and type 10 is entry 8.
const char* const kReportNames[] = {"forward", "drop", "receive", "deliver", "logical forward", "logical receive",
                                    "logical drop", "logical replication", "logical relay"};
const char* const kComponentNames[] = {"unknown", "logical switch", "logical router", "firewall",
                                       "physical", "bridge", "service insertion", "spoofguard"};
// Indexed by the module's component code. Its length is also the bound checked before
// kComponentNames is indexed, so the two tables must keep the same length and order.
const Obs::TraceflowComponentType kComponents[] = {Obs::UNKNOWN, Obs::LS,       Obs::LR,
                                                   Obs::DFW,     Obs::PHYSICAL, Obs::BRIDGE,
                                                   Obs::SERVICE_INSERTION, Obs::SPOOFGUARD};

// Views the raw report as one of the packed records without copying. Packing gives the structs an
// alignment of 1, so the buffer may start at any address, but it must hold the whole record of
// type T: nothing here checks the length. Integers read through the view are still in wire order.
template <class T>
const T* As(const uint8_t* report) {
  return reinterpret_cast<const T*>(report);
}

// Expects 16 readable bytes in text order; bytes 0-7 become left and bytes 8-15 right.
void SetUuid(talvor::ozn::UuidMsg* out, const uint8_t* uuid) {
  out->set_left(TfUuidHalf(uuid));
  out->set_right(TfUuidHalf(uuid + 8));
}
std::string UuidText(const uint8_t* uuid) { return UuidHalvesToString(TfUuidHalf(uuid), TfUuidHalf(uuid + 8)); }
// Takes the address after be32toh: 0x0a000102 gives 10.0.1.2. The buffer fits the longest text, 15
// characters and the NUL.
std::string Ipv4Text(uint32_t hostOrder) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", hostOrder >> 24, hostOrder >> 16 & 255, hostOrder >> 8 & 255,
                hostOrder & 255);
  return buf;
}
// Six pairs of hex digits, five colons and the NUL fill the 18 bytes exactly.
std::string MacText(const uint8_t* mac) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return buf;
}
// The service-insertion subtype, false for a code outside 0 to 2.
bool SiSubtype(uint16_t code, tf::ServiceInsertionSubtype& out) {
  // PROXY is the highest value accepted, so a larger code never reaches the cast. On false, out is
  // left unwritten and the caller must not read it.
  if (code > tf::PROXY) return false;
  out = static_cast<tf::ServiceInsertionSubtype>(code);
  return true;
}

}  // namespace

// Looks up the switch by VNI when byVni is true, otherwise by VLAN ID. A miss, or having no config
// table, logs an error and returns false, so callers don't log it again.
bool TraceflowApp::FindLogicalSwitchUuid(uint32_t id, talvor::ozn::UuidMsg& result, bool byVni) {
  // Held over both the test of configTable_ and the lookup through it. The mutex is recursive, so
  // a thread that already holds it can call this without deadlocking.
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  UuidMsg found;
  const bool ok = configTable_ && (byVni ? configTable_->FindLogicalSwitchByVni(id, found)
                                         : configTable_->FindLogicalSwitchByVlan(id, found));
  if (!ok) {
    if (byVni) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: find LS UUID for VNI %2 fail", name_, id);
    } else {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: find LS UUID for VLAN ID %2 fail", name_, id);
    }
    return false;
  }
  // Written only on success, so result keeps its content on a miss. Callers pass a mutable_
  // submessage, though, which protobuf marks as present just by handing it out; that is why they
  // clear the field when this returns false.
  result.set_left(found.left());
  result.set_right(found.right());
  return true;
}

// Fills the packet-in of msg from one report: first the round ID, timestamp and component that the
// reports share, then the part for its type through one of the Fill methods. The report must be at
// least as long as TfReportRecordSize gives for its type, because the records are read from it
// unchecked. When this returns false, msg already contains the packet-in with empty metadata and
// observation, so it should not be taken as untouched.
bool TraceflowApp::BuildObservation(const uint8_t* report, talvor::ozn::lcp::LcpDpMsg* msg) {
  tf::TraceflowPacketInRequestMsg* in = msg->mutable_traceflow_update()->mutable_packet_in();
  tf::TraceflowPacketMetadataMsg* meta = in->mutable_meta();
  Obs* obs = in->mutable_observation();
  const auto* c = As<TfReportCommon>(report);
  const uint16_t type = be16toh(c->hdr.type);
  // This range check must come before the name lookup below, which subtracts TF_MSG_FORWARD from
  // the type, and it is what lets the switch treat its default as a relay. An injection request,
  // type 1, is refused too.
  if (type < TF_MSG_FORWARD || type > TF_MSG_LOGICAL_RELAY) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: error traceflow msg type %2", name_, type).tag("errorCode:LCP01005");
    return false;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: reply internal message %2", name_, kReportNames[type - TF_MSG_FORWARD]);
  SetUuid(meta->mutable_round_id(), c->roundId);
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: set metadata round ID %2", name_, UuidText(c->roundId));
  obs->set_timestamp(be64toh(c->timestamp));
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: set timestamp %2", name_, static_cast<unsigned long long>(obs->timestamp()));
  const uint16_t component = be16toh(c->component);
  // Codes 0 to 7 are mapped. A larger one leaves the component unset but the report is still
  // converted; the Fill methods that depend on the component read the raw code again and then
  // match none of their branches.
  if (component < std::size(kComponents)) {
    obs->set_component(kComponents[component]);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set component %2", name_, kComponentNames[component]);
  } else {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: incorrect component %2", name_, component);
  }
  switch (type) {
    case TF_MSG_FORWARD:
      FillForwarded(report, obs);
      break;
    case TF_MSG_DROP:
      FillDropped(report, obs);
      break;
    case TF_MSG_RECEIVE:
      FillReceived(report, obs);
      break;
    case TF_MSG_DELIVER:
      FillDelivered(report, obs);
      break;
    case TF_MSG_LOGICAL_FORWARD:
      FillLogicalForwarded(report, obs);
      break;
    case TF_MSG_LOGICAL_RECEIVE:
      FillLogicalReceived(report, obs);
      break;
    case TF_MSG_LOGICAL_DROP:
      FillLogicalDropped(report, obs);
      break;
    case TF_MSG_LOGICAL_REPLICATE:
      FillLogicalReplicate(report, obs);
      break;
    // Only TF_MSG_LOGICAL_RELAY can get here after the range check. A new report type needs its
    // own case as well as a wider range and another entry in kReportNames.
    default:
      FillLogicalRelayed(report, obs);
      break;
  }
  return true;
}

void TraceflowApp::FillForwarded(const uint8_t* report, Obs* obs) {
  const auto* r = As<TfForwardReport>(report);
  tf::TraceflowObservationForwardedMsg* f = obs->mutable_forwarded();
  f->mutable_remote_ip_address()->set_ipv4(be32toh(r->remoteIp));
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: set forward remote IP %2", name_, Ipv4Text(be32toh(r->remoteIp)));
  f->set_context(be64toh(r->context));
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: set forward context %2", name_, static_cast<unsigned long long>(f->context()));
  f->mutable_local_ip_address()->set_ipv4(be32toh(r->localIp));
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: set forward local IP %2", name_, Ipv4Text(be32toh(r->localIp)));
  f->set_vtep_label(be32toh(r->vtepLabel));
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: set forward vtep label %2", name_, f->vtep_label());
  const std::string uplink = TfName(r->uplinkName);
  // A name field that starts with NUL yields an empty string, and the uplink name is then left
  // unset rather than set to empty text.
  if (!uplink.empty()) {
    f->set_uplink_name(uplink);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set forward uplink name %2", name_, uplink);
  }
}

// Zero is the one reason code this report type may carry. The dropped submessage is created before
// the check, so an unknown reason still leaves it present, but with neither reason nor port.
void TraceflowApp::FillDropped(const uint8_t* report, Obs* obs) {
  const auto* r = As<TfDropReport>(report);
  tf::TraceflowObservationDroppedMsg* d = obs->mutable_dropped();
  const uint32_t reason = be32toh(r->dropReason);
  if (reason != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: unknown traceflow drop reason %2", name_, reason);
    return;
  }
  d->set_drop_reason(tf::TraceflowObservationDroppedMsg::UNKNOWN);
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: set drop reason %2", name_, "unknown");
  SetUuid(d->mutable_lport_uuid(), r->lportUuid);
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: set drop ZVPort %2", name_, UuidText(r->lportUuid));
}

// Only a receive-from code of 2 has its tunnel fields copied. For other codes the received
// submessage is present but empty.
void TraceflowApp::FillReceived(const uint8_t* report, Obs* obs) {
  const auto* r = As<TfReceiveReport>(report);
  tf::TraceflowObservationReceivedMsg* rx = obs->mutable_received();
  const uint16_t from = be16toh(r->receiveFrom);
  // Code 1 is valid and has no fields to copy, so it returns without the error that codes such as
  // 0 or 3 log.
  if (from == 1) return;
  if (from != 2) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: unknown traceflow receive from type %2", name_, from);
    return;
  }
  rx->mutable_remote_ip_address()->set_ipv4(be32toh(r->remoteIp));
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: set receive remote IP %2", name_, Ipv4Text(be32toh(r->remoteIp)));
  rx->mutable_local_ip_address()->set_ipv4(be32toh(r->localIp));
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: set receive local IP %2", name_, Ipv4Text(be32toh(r->localIp)));
  rx->set_vtep_label(be32toh(r->vtepLabel));
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: set receive vtep label %2", name_, rx->vtep_label());
  const std::string uplink = TfName(r->uplinkName);
  if (!uplink.empty()) {
    rx->set_uplink_name(uplink);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set receive uplink name %2", name_, uplink);
  }
}

// The deliver-to code decides which fields of the record are used: 1 takes the port, 2 the VLAN,
// and 3 and 4 the port, the ARP resolution and the target MAC. Any other code is logged and leaves
// the delivered submessage empty.
void TraceflowApp::FillDelivered(const uint8_t* report, Obs* obs) {
  const auto* r = As<TfDeliverReport>(report);
  tf::TraceflowObservationDeliveredMsg* d = obs->mutable_delivered();
  const uint16_t to = be16toh(r->deliverTo);
  if (to == 1) {
    SetUuid(d->mutable_lport_uuid(), r->lportUuid);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set deliver ZVPort uuid %2", name_, UuidText(r->lportUuid));
  } else if (to == 2) {
    d->set_vlan_id(be32toh(r->vlanId));
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set deliver vlan %2", name_, d->vlan_id());
  } else if (to == 3 || to == 4) {
    SetUuid(d->mutable_lport_uuid(), r->lportUuid);
    const uint16_t resolve = be16toh(r->arpResolve);
    // The bounds keep the cast within the schema's values 2 to 6. Zero is refused as well, and
    // after a refused code the MAC is still set.
    if (resolve >= 1 && resolve <= 5) {
      // The module's codes 1 to 5 are the schema's 2 to 6.
      d->set_resolution_type(static_cast<tf::TraceflowObservationDeliveredMsg::ARPResolveType>(resolve + 1));
      CFGAGENT_LOG(LEVEL_DEBUG, "%1: set ARP resolution type %2", name_, resolve);
    } else {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: incorrect ARP resolution type %2", name_, resolve);
    }
    // The six bytes become the low 48 bits of an integer: 00:50:56:00:00:01 is stored as
    // 0x005056000001.
    d->mutable_target_mac()->set_mac(TfMacValue(r->targetMac));
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set deliver ZVPort uuid %2, resolution type %3, mac %4", name_,
                 UuidText(r->lportUuid), resolve, MacText(r->targetMac));
  } else {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: unknown traceflow deliver to type %2", name_, to);
  }
}

// Reads one wide record whose useful fields depend on the component that forwarded the packet. The
// resend type is handled first because it applies to all components and also decides whether a
// logical switch reports its port. A component without a branch here, such as physical, gets no
// more than the resend type.
void TraceflowApp::FillLogicalForwarded(const uint8_t* report, Obs* obs) {
  const auto* r = As<TfLogicalForwardReport>(report);
  tf::TraceflowObservationLogicalForwardedMsg* f = obs->mutable_logical_forwarded();
  const uint16_t resend = be16toh(r->resendType);
  // Codes 1 to 3 have the same numbers in the schema and are cast directly. Zero means no resend
  // and is skipped silently; 4 and above are logged and count as not resent.
  const bool resent = resend >= 1 && resend <= 3;
  if (resent) {
    f->set_resend_type(static_cast<tf::TraceflowObservationLogicalForwardedMsg::ResendReasonType>(resend));
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set resend type %2", name_, resend);
  } else if (resend != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: incorrect resend type %2", name_, resend);
  }
  const uint16_t component = be16toh(r->c.component);
  // Holds a VNI or a VLAN ID depending on the component: a bridge sends a VLAN, while a logical
  // switch or router sends a VNI.
  const uint32_t segment = be32toh(r->vniOrVlan);
  if (component == kCompLogicalSwitch) {
    // The switch is the source here and is known only by its VNI, so its UUID comes from the
    // config table instead of the record.
    if (FindLogicalSwitchUuid(segment, *f->mutable_src_uuid(), true)) {
      CFGAGENT_LOG(LEVEL_DEBUG, "%1: set source component LS %2, vni %3", name_,
                   UuidHalvesToString(f->src_uuid().left(), f->src_uuid().right()), segment);
    } else {
      // Asking for the mutable submessage made it present, so without this a failed lookup would
      // send an empty UUID as the source.
      f->clear_src_uuid();
    }
    // For a logical switch the port is passed on only when the packet was resent; otherwise the
    // field stays unset.
    if (resent) {
      SetUuid(f->mutable_lport_uuid(), r->lportUuid);
      CFGAGENT_LOG(LEVEL_DEBUG, "%1: set LS logical port %2", name_, UuidText(r->lportUuid));
    }
  } else if (component == kCompLogicalRouter || component == kCompBridge) {
    // A router or bridge is the source and its UUID is in the record; the logical switch it
    // forwards to becomes the destination and has to be looked up.
    SetUuid(f->mutable_src_uuid(), r->srcUuid);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set source component LR/BR %2", name_, UuidText(r->srcUuid));
    SetUuid(f->mutable_lport_uuid(), r->lportUuid);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set LR/BR logical port %2", name_, UuidText(r->lportUuid));
    // True for a router, false for a bridge. It selects both the lookup key and the wording of the
    // log line, which must stay in step.
    const bool byVni = component == kCompLogicalRouter;
    if (FindLogicalSwitchUuid(segment, *f->mutable_dst_uuid(), byVni)) {
      CFGAGENT_LOG(LEVEL_DEBUG, byVni ? "%1: set destination component LS %2, vni %3"
                                      : "%1: set destination component LS %2, vlan %3",
                   name_, UuidHalvesToString(f->dst_uuid().left(), f->dst_uuid().right()), segment);
    } else {
      f->clear_dst_uuid();
    }
  } else if (component == kCompFirewall) {
    SetUuid(f->mutable_lport_uuid(), r->lportUuid);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set LS logical port %2", name_, UuidText(r->lportUuid));
    f->set_rule_id(be32toh(r->ruleId));
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set rule id %2", name_, f->rule_id());
  } else if (component == kCompServiceInsertion) {
    // Left uninitialized on purpose of SiSubtype, which writes it only when it returns true; the
    // log line below therefore prints code, not subtype.
    tf::ServiceInsertionSubtype subtype;
    const uint16_t code = be16toh(r->siSubtype);
    if (SiSubtype(code, subtype)) {
      f->set_service_insertion_subtype(subtype);
    } else {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: incorrect service insertion component %2", name_, code);
    }
    // The record has two rule fields. Service insertion takes siRuleId and the firewall branch
    // takes ruleId, but both end up in the schema's rule_id. The index and TTL are single bytes
    // and need no byte swap.
    f->set_rule_id(be32toh(r->siRuleId));
    f->set_service_index(r->serviceIndex);
    f->set_service_path_index(be32toh(r->servicePathIndex));
    f->set_service_ttl(r->serviceTtl);
    f->mutable_svc_nh_mac()->set_mac(TfMacValue(r->nexthopMac));
    CFGAGENT_LOG(LEVEL_DEBUG, "set serviceIndex %1, servicePathIndex %2, serviceTTL %3,ruleid %4, subtype %5, "
                 "nexthop MAC: %6", f->service_index(), f->service_path_index(), f->service_ttl(), f->rule_id(),
                 code, MacText(r->nexthopMac));
  } else if (component == kCompSpoofguard) {
    SetUuid(f->mutable_lport_uuid(), r->lportUuid);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set LS logical port %2", name_, UuidText(r->lportUuid));
    // Creates the matching entry even when no flag is set, so an entry without match fields still
    // reaches the receiver. Each match field below is set only if its bit is on.
    tf::TraceflowObservationSpoofguardSubMsg* spg = f->mutable_matching_spg_entry();
    const uint8_t flags = r->spgFlags;
    uint32_t vlan = 0;
    // The local stays 0 when the bit is clear, which is what the log line then shows.
    if (flags & kSpgVlan) {
      vlan = r->spgVlan;  // the module writes this one in host order
      spg->set_match_vlan_id(vlan);
    }
    if (flags & kSpgMac) spg->mutable_match_mac()->set_mac(TfMacValue(r->spgMac));
    if (flags & kSpgIp) {
      talvor::ozn::IpPrefixMsg* ip = spg->mutable_match_ip();
      if (flags & kSpgIpv4) {
        // The cast matters for the first byte only: shifted by 24 as a plain int, a value of 128
        // or more would run into the sign bit. Bytes 10, 0, 1, 2 become 0x0a000102; the remaining
        // 12 bytes are ignored for IPv4.
        ip->set_ipv4(static_cast<uint32_t>(r->spgIp[0]) << 24 | r->spgIp[1] << 16 | r->spgIp[2] << 8 | r->spgIp[3]);
      } else {
        // The size is given explicitly because the raw address may contain zero bytes, which would
        // cut short a string built from the pointer alone.
        ip->set_ipv6(std::string(reinterpret_cast<const char*>(r->spgIp), sizeof r->spgIp));
      }
      ip->set_prefix_length(r->spgPrefixLen);
    }
    CFGAGENT_LOG(LEVEL_DEBUG,
                 (flags & kSpgIpv4) ? "Traceflow Spoofguard Sub Forward Observation - flags: %1, VLAN: %2, MAC: %3, "
                                      "IPv4: %4/%5"
                                    : "Traceflow Spoofguard Sub Forward Observation - flags: %1, VLAN: %2, MAC: %3, "
                                      "IPv6: %4/%5",
                 flags, vlan, MacText(r->spgMac), spg->match_ip().ipv4(), r->spgPrefixLen);
  }
}

// Mirrors FillLogicalForwarded with the direction reversed: for a router or bridge the component
// is the destination and the looked-up switch is the source, while a logical switch is itself the
// destination.
void TraceflowApp::FillLogicalReceived(const uint8_t* report, Obs* obs) {
  const auto* r = As<TfLogicalReceiveReport>(report);
  tf::TraceflowObservationLogicalReceivedMsg* rx = obs->mutable_logical_received();
  const uint16_t component = be16toh(r->c.component);
  const uint32_t segment = be32toh(r->vniOrVlan);
  if (component == kCompLogicalRouter || component == kCompBridge) {
    const bool router = component == kCompLogicalRouter;
    SetUuid(rx->mutable_dst_uuid(), r->dstUuid);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set destination component LR/BR %2", name_, UuidText(r->dstUuid));
    // The port is passed on for a router only; a bridge report sets just the two UUIDs.
    if (router) {
      SetUuid(rx->mutable_lport_uuid(), r->lportUuid);
      CFGAGENT_LOG(LEVEL_DEBUG, "%1: set LR logical port %2", name_, UuidText(r->lportUuid));
    }
    // A router's segment is searched as a VNI and a bridge's as a VLAN ID. If no switch is found,
    // the source is cleared again so that no empty UUID is sent.
    if (FindLogicalSwitchUuid(segment, *rx->mutable_src_uuid(), router)) {
      CFGAGENT_LOG(LEVEL_DEBUG, router ? "%1: set source component LS %2, vni %3"
                                       : "%1: set source component LS %2, vlan %3",
                   name_, UuidHalvesToString(rx->src_uuid().left(), rx->src_uuid().right()), segment);
    } else {
      rx->clear_src_uuid();
    }
  } else if (component == kCompLogicalSwitch) {
    if (FindLogicalSwitchUuid(segment, *rx->mutable_dst_uuid(), true)) {
      CFGAGENT_LOG(LEVEL_DEBUG, "%1: set destination component LS %2, vni %3", name_,
                   UuidHalvesToString(rx->dst_uuid().left(), rx->dst_uuid().right()), segment);
    } else {
      rx->clear_dst_uuid();
    }
  } else if (component == kCompFirewall || component == kCompSpoofguard) {
    SetUuid(rx->mutable_lport_uuid(), r->lportUuid);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set LS logical port %2", name_, UuidText(r->lportUuid));
  } else if (component == kCompServiceInsertion) {
    tf::ServiceInsertionSubtype subtype;
    const uint16_t code = be16toh(r->siSubtype);
    if (!SiSubtype(code, subtype)) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: incorrect service insertion component %2", name_, code);
      // An unknown subtype ends the conversion here because the MAC below depends on it;
      // FillLogicalForwarded, in contrast, carries on with its other fields.
      return;
    }
    rx->set_service_insertion_subtype(subtype);
    // The service MAC is passed on only for the PROXY subtype.
    if (subtype == tf::PROXY) rx->mutable_svc_mac()->set_mac(TfMacValue(r->svcMac));
    CFGAGENT_LOG(LEVEL_DEBUG, "set subtype %1", code);
  }
}

// The reason is translated first, whatever the component, and then the component decides which
// identifiers go along. The raw reason code is kept because the logical switch branch tests it
// again.
void TraceflowApp::FillLogicalDropped(const uint8_t* report, Obs* obs) {
  using Drop = tf::TraceflowObservationLogicalDroppedMsg;
  // Indexed by the module's reason code: 1 gives NO_ROUTE and 7 gives SERVICE_INSERT. The entry at
  // 5 only holds the place so that 6 and 7 line up; the check below keeps it from being used.
  static const Drop::DropReasonType kReasons[] = {Drop::UNKNOWN, Drop::NO_ROUTE, Drop::FW_RULE,    Drop::TTL_ZERO,
                                                  Drop::ARP_FAIL, Drop::UNKNOWN, Drop::SPOOFGUARD, Drop::SERVICE_INSERT};
  constexpr uint16_t kArpFail = 4, kArpFailToo = 5, kArpNetDestroyed = 6;
  const auto* r = As<TfLogicalDropReport>(report);
  Drop* d = obs->mutable_logical_dropped();
  const uint16_t reason = be16toh(r->dropReason);
  // Code 5 is left unset and logged like a code beyond the table, yet the logical switch branch
  // below still accepts it as an ARP failure and fills in the details.
  if (reason < std::size(kReasons) && reason != kArpFailToo) {
    d->set_drop_reason(kReasons[reason]);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set drop reason %2", name_, reason);
  } else {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: incorrect drop reason %2", name_, reason);
  }
  const uint16_t component = be16toh(r->c.component);
  if (component == kCompLogicalRouter) {
    SetUuid(d->mutable_logical_comp_uuid(), r->compUuid);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set drop component LR %2", name_, UuidText(r->compUuid));
  } else if (component == kCompFirewall) {
    d->set_rule_id(be32toh(r->ruleId));
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set rule id %2", name_, d->rule_id());
    SetUuid(d->mutable_lport_uuid(), r->lportUuid);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set LS logical port %2", name_, UuidText(r->lportUuid));
  } else if (component == kCompLogicalSwitch) {
    // A logical switch adds details only for the two ARP failure codes; for other reasons the
    // message ends with the drop reason.
    if (reason != kArpFail && reason != kArpFailToo) return;
    const uint16_t arp = be16toh(r->arpFailReason);
    // Module codes 0 to 6 are the schema's 1 to 7, so code 6 is stored as 7. A higher code is
    // logged, but the component and port are still set.
    if (arp <= kArpNetDestroyed) {
      d->set_arp_fail_reason(static_cast<Drop::ARPFailReasonType>(arp + 1));
    } else {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: incorrect ARP fail reason %2", name_, arp);
    }
    // With this code the component and port UUIDs are left out; the ARP fail reason has already
    // been set above.
    if (arp == kArpNetDestroyed) return;
    SetUuid(d->mutable_logical_comp_uuid(), r->compUuid);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set drop component LS %2", name_, UuidText(r->compUuid));
    SetUuid(d->mutable_lport_uuid(), r->lportUuid);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set LS logical port %2", name_, UuidText(r->lportUuid));
  } else if (component == kCompSpoofguard) {
    SetUuid(d->mutable_lport_uuid(), r->lportUuid);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set Spoofguard logical port %2", name_, UuidText(r->lportUuid));
  } else if (component == kCompServiceInsertion) {
    // Both numbers are set before the subtype is checked, so an unknown subtype costs only its own
    // field and the port below is still reported.
    d->set_service_path_index(be32toh(r->servicePathIndex));
    d->set_rule_id(be32toh(r->ruleId));
    tf::ServiceInsertionSubtype subtype;
    const uint16_t code = be16toh(r->siSubtype);
    if (SiSubtype(code, subtype)) {
      d->set_service_insertion_subtype(subtype);
    } else {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: incorrect service insertion component %2", name_, code);
    }
    SetUuid(d->mutable_lport_uuid(), r->lportUuid);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set Service Insertion logical port %2 set drop service path index %3, ruleID %4, "
                 "subtype %5", name_, UuidText(r->lportUuid), d->service_path_index(), d->rule_id(), code);
  }
}

// Doesn't look at the component: address, label and uplink name are copied even if the replication
// type turns out to be unknown.
void TraceflowApp::FillLogicalReplicate(const uint8_t* report, Obs* obs) {
  const auto* r = As<TfLogicalReplicateReport>(report);
  tf::TraceflowObservationLogicalReplicationMsg* rep = obs->mutable_logical_replicate();
  rep->mutable_local_ip_address()->set_ipv4(be32toh(r->localIp));
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: set local IP %2", name_, Ipv4Text(be32toh(r->localIp)));
  rep->set_vtep_label(be32toh(r->vtepLabel));
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: set vtep label %2", name_, rep->vtep_label());
  const uint16_t kind = be16toh(r->replicationType);
  // Module codes 0 to 3 are the schema's 1 to 4, so the cast needs the shift by one; 4 and above
  // are logged and leave the type unset.
  if (kind <= 3) {
    rep->set_replicate_type(static_cast<tf::TraceflowObservationLogicalReplicationMsg::ReplicationType>(kind + 1));
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: set replication type %2", name_, kind);
  } else {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: incorrect replication type %2", name_, kind);
  }
  const std::string uplink = TfName(r->uplinkName);
  if (!uplink.empty()) {
    rep->set_uplink_name(uplink);
    CFGAGENT_LOG(LEVEL_DEBUG, "%1, set uplink name %2", name_, uplink);
  }
}

void TraceflowApp::FillLogicalRelayed(const uint8_t* report, Obs* obs) {
  const auto* r = As<TfLogicalRelayReport>(report);
  tf::TraceflowObservationLogicalRelayedMsg* rel = obs->mutable_logical_relayed();
  // One flag in the record covers both addresses, so the lambda captures it through r and is used
  // for the relay server and the destination server alike.
  auto address = [&](talvor::ozn::IpAddressMsg* out, const uint8_t* ip) {
    // Only the value 1 selects IPv4, and then the first 4 of the 16 bytes are used. Any other
    // value passes all 16 raw bytes on as IPv6.
    if (r->ipv4Flag == 1) {
      out->set_ipv4(static_cast<uint32_t>(ip[0]) << 24 | ip[1] << 16 | ip[2] << 8 | ip[3]);
    } else {
      out->set_ipv6(std::string(reinterpret_cast<const char*>(ip), 16));
    }
  };
  address(rel->mutable_relay_server_address(), r->relayServerIp);
  address(rel->mutable_dst_server_address(), r->dstServerIp);
  SetUuid(rel->mutable_logical_comp_uuid(), r->compUuid);
  const uint16_t kind = be16toh(r->relayMsgType);
  // Zero is a request and 1 a reply. Anything else is logged and leaves the message type unset,
  // with the addresses and component UUID already in place.
  if (kind <= 1) {
    rel->set_message_type(kind == 0 ? tf::TraceflowObservationLogicalRelayedMsg::REQUEST
                                    : tf::TraceflowObservationLogicalRelayedMsg::REPLY);
  } else {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: incorrect relay message type %2", name_, kind);
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: set relay component %2", name_, UuidText(r->compUuid));
}

}  // namespace CfgAgent
