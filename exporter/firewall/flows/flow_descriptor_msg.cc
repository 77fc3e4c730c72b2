// A flow as the FlowRecordMsg that the flow-analytics export sends.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <exception>
#include <memory>

#include <google/protobuf/arena.h>

#include "exporter/aggsvc/base/agg_log.h"
#include "fwflows/flow_descriptor.h"

namespace pace = talvor::ozn::pace;
using LumoFirewall::CLumoFWL7Attribute;

namespace {

// Turns a flow's fields into one protobuf message and keeps it on the flow. ToFlowRecordMsg is the
// way in: it returns at once if a message is already there, otherwise it gets one on its own arena
// and has FillMessage copy the fields, with addresses going through PutAddress and L7 attributes
// through PutAttribute. Most scalars are set only when nonzero. IPv4 addresses go out as a
// host-order number and IPv6 ones as the text from AddressToString; another family leaves the
// address message empty.
void PutAddress(const CDFWFlowDescriptor::Address& a, talvor::ozn::IpAddressMsg* out) {
  if (a.family == fwflows::kAddrIPv4) {
    uint32_t word;
    std::memcpy(&word, a.bytes, 4);
    out->set_ipv4(ntohl(word));
  } else if (a.family == fwflows::kAddrIPv6) {
    // The flow-analytics service reads the IPv6 address as its text.
    out->set_ipv6(CDFWFlowDescriptor::AddressToString(a));
  }
}

// Takes the first byte as the lowest whatever the host's byte order: 01 02 and six zero bytes give
// 0x0201. The caller must supply eight readable bytes, and the index is signed so that the loop
// can end below zero.
uint64_t LittleEndianWord(const unsigned char* bytes) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

// The key picks both the type and the one value field that carries the value, so a new key needs a
// case that sets both.
void PutAttribute(const CLumoFWL7Attribute& a, pace::AttributeMsg* m) {
  using namespace LumoFirewall;
  switch (a.getKeyID()) {
    case FW_ATTR_APP_ID:
      m->set_type(pace::ATTRIBUTE_TYPE_APP_ID);
      m->add_enum_value(uint32_t(a.getInt()));
      break;
    case FW_ATTR_TLS_VERSION:
      m->set_type(pace::ATTRIBUTE_TYPE_TLS_VERSION);
      m->add_enum_value(uint32_t(a.getInt()));
      break;
    case FW_ATTR_TLS_CIPHER_SUITE:
      m->set_type(pace::ATTRIBUTE_TYPE_TLS_CIPHER_SUITE);
      m->add_enum_value(uint32_t(a.getInt()));
      break;
    case FW_ATTR_CIFS_SMB_VERSION:
      m->set_type(pace::ATTRIBUTE_TYPE_CIFS_SMB_VERSION);
      m->add_enum_value(uint32_t(a.getInt()));
      break;
    case FW_ATTR_HTTP_METHOD:
      m->set_type(pace::ATTRIBUTE_TYPE_HTTP_METHOD);
      m->add_enum_value(uint32_t(a.getInt()));
      break;
    case FW_ATTR_FQDN:
      m->set_type(pace::ATTRIBUTE_TYPE_FQDN);
      m->add_string_value(a.getString());
      break;
    case FW_ATTR_USER_SID:
      m->set_type(pace::ATTRIBUTE_TYPE_USER_SID);
      m->set_bytes_value(a.getSID());
      break;
    case FW_ATTR_PROCESS_HASH:
      m->set_type(pace::ATTRIBUTE_TYPE_PROCESS_CONTEXT);
      m->set_uint64_value(a.getUInt());
      break;
    case FW_ATTR_CTX_PROFILE_ID: {
      m->set_type(pace::ATTRIBUTE_TYPE_CONTEXT_PROFILE_ID);
      const std::array<unsigned char, 16> uuid = a.getUUID();
      talvor::ozn::UuidMsg* u = m->add_uuid_value();
      // Bytes 0 to 7 of the UUID make the left half and bytes 8 to 15 the right half.
      u->set_left(LittleEndianWord(uuid.data()));
      u->set_right(LittleEndianWord(uuid.data() + 8));
      break;
    }
    default:
      // The caller has already added m to the flow message, so a key without a case leaves an
      // entry with neither type nor value.
      AGG_LOG(ozn::OZN_DEBUG).put("telvane:Attribute not converted. Type: %u", unsigned(a.getKeyID()));
  }
}

// A flow's message is filled once and dropped whole once the export has
// sent it: its parts (addresses, UUIDs, strings) go on an arena whose first
// block shares the message's one allocation, instead of one allocation each.
constexpr size_t kMessageBlockBytes = sizeof(pace::FlowRecordMsg) + 512;

// Member order matters: the arena is built on block and the message on the arena, and destruction
// runs in reverse, so the arena goes before its first block. The arena owns the message, which
// must not be deleted on its own. Parts that outgrow the block go to further blocks that the arena
// allocates.
struct ArenaFlowRecord {
  alignas(std::max_align_t) char block[kMessageBlockBytes];
  google::protobuf::Arena arena{block, sizeof block};
  pace::FlowRecordMsg* message = google::protobuf::Arena::CreateMessage<pace::FlowRecordMsg>(&arena);
};

std::shared_ptr<pace::FlowRecordMsg> NewFlowRecordMsg() {
  auto holder = std::make_shared<ArenaFlowRecord>();
  // The aliasing constructor shares the holder's reference count but points at the message, so
  // dropping the last copy destroys the arena and all that lies on it.
  return std::shared_ptr<pace::FlowRecordMsg>(holder, holder->message);
}

}  // namespace

std::string CDFWFlowDescriptor::AddressToString(const Address& a) {
  // Sized for the longest IPv6 text, which leaves room for an IPv4 one too.
  char text[INET6_ADDRSTRLEN] = "";
  if (a.family == fwflows::kAddrIPv4) {
    if (!inet_ntop(AF_INET, a.bytes, text, sizeof text)) {
      uint32_t word;
      std::memcpy(&word, a.bytes, 4);
      AGG_LOG(ozn::OZN_WARNING).put("telvane:Failed to convert IP 0x%x: %s", word, std::strerror(errno));
      return "";
    }
    return text;
  }
  if (a.family == fwflows::kAddrIPv6) {
    if (!inet_ntop(AF_INET6, a.bytes, text, sizeof text)) {
      // Two digits for each of the 16 bytes and a terminator make 33 characters. Each snprintf
      // writes two digits and a terminator, which the next one overwrites.
      char hex[2 * sizeof a.bytes + 1];
      for (size_t i = 0; i < sizeof a.bytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", a.bytes[i]);
      AGG_LOG(ozn::OZN_WARNING).put("telvane:Failed to convert IP6 %s: %s", hex, std::strerror(errno));
      return "";
    }
    return text;
  }
  // A flow without an address gets an empty text and no warning, unlike a failed conversion.
  return "";
}

void CDFWFlowDescriptor::FillMessage(FlowRecordMsg& m, bool withAttributes) const {
  if (rec_type) m.set_rec_type(static_cast<FlowRecordMsg::RecordType>(rec_type));
  if (!vm_uuid.empty()) m.set_vm_uuid(vm_uuid);
  m.set_vnic_index(vnic_index);
  PutAddress(src_ip, m.mutable_source_ip_address());
  PutAddress(dest_ip, m.mutable_dest_ip_address());
  // The default aggregation mask leaves the source port out of the key, so a folded flow can stand
  // for several source ports; types other than 1 go out without one.
  if (rec_type == 1) m.set_source_port(src_port);
  m.set_dest_port(dest_port);
  if (!peer_vm_uuid.empty()) m.set_peer_vm_uuid(peer_vm_uuid);
  if (!vif_id.empty()) m.set_vif_uuid(vif_id);
  *m.mutable_lsp_uuid() = lsp_uuid;
  if (start_time) m.set_start_time(start_time);
  if (stop_time) m.set_end_time(stop_time);
  if (protocol) m.set_protocol(static_cast<FlowRecordMsg::ProtocolType>(protocol));
  if (af) m.set_af(static_cast<FlowRecordMsg::AddressFamily>(af));
  if (in_packets) m.set_in_packets(in_packets);
  if (out_packets) m.set_out_packets(out_packets);
  if (in_bytes) m.set_in_bytes(in_bytes);
  if (out_bytes) m.set_out_bytes(out_bytes);
  if (rule_id) m.set_rule_id(rule_id);
  if (direction) m.set_direction(static_cast<FlowRecordMsg::SessionDirection>(direction));
  if (dest_ip_type) m.set_dest_ip_type(static_cast<FlowRecordMsg::IpType>(dest_ip_type));
  // The map holds one count per type, so a type appears once, in ascending order: {2: 3, 5: 1}
  // gives two entries, type 2 with count 3 first.
  for (const auto& [type, count] : anomaly) {
    pace::AnomalyStatMsg* s = m.add_anomaly_stat();
    s->set_type(static_cast<pace::AnomalyType>(type));
    s->set_count(count);
  }
  if (alg_flow_type) m.set_alg_flow_type(static_cast<FlowRecordMsg::AlgFlowType>(alg_flow_type));
  if (alg_type) m.set_alg_type(static_cast<FlowRecordMsg::AlgType>(alg_type));
  if (total_latency) m.set_total_avg_latency(total_latency);
  for (const auto& [type, count] : termination_reason) {
    pace::TerminationStatMsg* s = m.add_termination_stat();
    s->set_type(static_cast<pace::TerminationReason>(type));
    s->set_count(count);
  }
  if (in_total_retransmission) m.set_in_total_retransmission_packet_count(in_total_retransmission);
  if (out_total_retransmission) m.set_out_total_retransmission_packet_count(out_total_retransmission);
  if (allow_count) m.set_allow_count(allow_count);
  if (drop_count) m.set_drop_count(drop_count);
  if (total_duration) m.set_total_duration_secs(total_duration);
  if (default_rule_hit) m.set_default_rule_hit(static_cast<FlowRecordMsg::DefaultRuleType>(default_rule_hit));
  if (withAttributes) {
    for (const auto& a : attribute) PutAttribute(a, m.add_attribute());
  }
  if (l7_rule_hit) m.set_l7_rule_hit(1);
  // The family is tested before mutable_original_src_ip_address, because that call alone would
  // make the field present. The source and destination above are present even when empty.
  if (original_src_ip.family == fwflows::kAddrIPv4 || original_src_ip.family == fwflows::kAddrIPv6) {
    PutAddress(original_src_ip, m.mutable_original_src_ip_address());
  }
}

bool CDFWFlowDescriptor::ToFlowRecordMsg(bool withAttributes) {
  // A kept message is returned as it is, whatever withAttributes says now; the first call's choice
  // holds until flow_msg is reset, as ReleaseFlowMsg does.
  if (flow_msg) return true;
  flow_msg = NewFlowRecordMsg();
  bool ok = true;
  // An exception ends only this flow's conversion: it is logged and becomes a false result, so a
  // caller's loop over a table can go on.
  try {
    FillMessage(*flow_msg, withAttributes);
  } catch (const std::exception& e) {
    AGG_LOG(ozn::OZN_INFO).put("telvane:Export flows Caught std exception %s", e.what());
    ok = false;
  } catch (...) {
    AGG_LOG(ozn::OZN_WARNING).put("telvane:Export flows Caught unknown exception");
    ok = false;
  }
  AGG_LOG(ozn::OZN_DEBUG).put("telvane:ExportFlow (id = %lu) rc: %d", static_cast<unsigned long>(flow_id), int(ok));
  return ok;
}
