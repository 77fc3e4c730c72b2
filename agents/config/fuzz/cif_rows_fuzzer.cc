// Store rows of any content, built from the input (a few ids, so that ports
// link) or raw bytes as values, through the container-interface
// configuration: transport-node and span rows, logical switch port rows and
// VIF states through the config table to the corvane feed, CHILD
// attachments with any ids and VLANs, and link IPs from the corvane
// service. Every container record it sends must hold NUL-ended ids and a
// VLAN from 1 to 4094.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "agents/config/corvane/corvane_service.h"
#include "agents/config/fuzz/fuzz_reader.h"
#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/netsvc/cif_config.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace {

using namespace CfgAgent;
namespace v = talvor::ozn::velkdb;

// Receiving end for what the configuration sends: it checks container updates and takes ownership
// of every message, so a broken record aborts at the moment it is sent.
class Link : public IConfigApp {
 public:
  void SendToDataplane(uint8_t* msg) override {
    // The type is the 16-bit field at offset 0, the length at 2 and the update kind at 5. Entries
    // begin at 9, so the length test comes before the kind is read.
    const uint16_t length = KcpGet16(msg + 2);
    if (KcpGet16(msg) == KCP_MSG_UPDATE && length >= 9 && KcpGet16(msg + 5) == KCP_UPDATE_CONTAINER) {
      // Only whole entries are visited; a tail shorter than KCP_CONTAINER_ENTRY is left unread,
      // which keeps the fixed offsets below within the message's stated length.
      for (size_t at = 9; at + KCP_CONTAINER_ENTRY <= length; at += KCP_CONTAINER_ENTRY) {
        const uint8_t* c = msg + at;
        // Three 48-byte id fields start at 0, 48 and 96, so their last bytes are 47, 95 and 143. A
        // zero there bounds any string read of the field, even when the id was cut to fit.
        if (c[47] != 0 || c[95] != 0 || c[143] != 0) std::abort();
        const uint16_t vlan = KcpGet16(c + 144);
        if (vlan == 0 || vlan > CIFConfig::MAX_CIF_VLAN) std::abort();
      }
    }
    // The message is the receiver's to release, and with free, so senders must have allocated it
    // with malloc or its kin.
    std::free(msg);
  }
};

// Puts every port and VIF on the one switch hs0, so no lookup fails and rows get past that stage.
// Resync requests are passed back to the configuration under test.
class Ports : public CifPortHost {
 public:
  bool GetPortHostSwitch(const std::string&, std::string& out) const override {
    out = "hs0";
    return true;
  }
  bool GetVifHostSwitch(const std::string&, std::string& out) const override {
    out = "hs0";
    return true;
  }
  bool ResyncPortProperty(const std::string& portId, uint8_t, uint32_t operation,
                          MarrowEntityUpdate& update) override {
    // False until the entry point has set cif, so a resync during the configuration's construction
    // is refused instead of going through a null pointer.
    return cif && cif->UpdateCifProperty(portId, operation, update);
  }
  CIFConfig* cif = nullptr;
};

// Four possible keys, left 1 and right 0 to 3, shared by port, node and span rows, so that later
// rows often update or delete what earlier ones made.
std::string Key(FuzzReader& in) {
  v::UuidMsg id;
  id.set_left(1);
  id.set_right(in.byte() % 4);
  return id.SerializeAsString();
}

std::string Vif(FuzzReader& in) {
  static const char* const names[] = {"vif-0", "vif-1", "cif-0", "corvaneHxknic0"};
  // A first byte of 0x80 or more gives 0 to 63 raw bytes, which may hold NULs or exceed the 47
  // characters a record's id field has room for; a lower one picks a known name, so that parents
  // and children can match.
  return in.byte() & 0x80 ? in.bytes(in.byte() % 64) : in.pick(names);
}

v::LogSwitchPortVifAttachmentMsg Attachment(FuzzReader& in) {
  v::LogSwitchPortVifAttachmentMsg a;
  // Read before any field, this byte decides which optional ones are set: bit 0 the host VIF, bit
  // 1 the VLAN, bit 3 the application id. Bit 2 only widens the VLAN.
  const uint8_t present = in.byte();
  a.set_vif_id(Vif(in));
  a.set_type(static_cast<v::LogSwitchPortVifAttachmentMsg::VifType>(in.byte() % 4));
  if (present & 1) a.set_host_vif_id(Vif(in));
  // The shift takes tags beyond 16 bits: 0x1001 becomes 0x10010, which would pass for VLAN 16 if
  // it were cut to 16 bits before the range check.
  if (present & 2) a.set_vlan_tag(uint32_t(in.u16()) << (present & 4 ? 4 : 0));
  if (present & 8) a.set_app_id(Vif(in));
  return a;
}

std::string PortValue(FuzzReader& in, uint32_t property) {
  // A byte divisible by 5 gives up to 255 raw bytes, which need not parse; otherwise the message
  // carries the field that belongs to the row's property.
  if (in.byte() % 5 == 0) return in.bytes(in.byte());
  v::LogSwitchPortConfigMsg m;
  switch (property) {
    case LSP_ATTACHMENT:
      if (in.byte() & 1) {
        *m.mutable_attachment()->mutable_vif_attachment() = Attachment(in);
      } else {
        m.mutable_attachment()->mutable_link_attachment()->mutable_peer_router_port_uuid()->set_right(in.byte());
      }
      break;
    case LSP_SWITCH_ID: m.mutable_log_switch_id()->set_right(in.byte()); break;
    case LSP_ADDRESS_BINDINGS:
      for (int n = in.byte() % 3; n > 0; --n) m.add_address_binding()->mutable_mac_address()->set_mac(in.u16());
      break;
    default: {
      auto* e = m.add_extra_config();
      e->set_key(in.byte() & 1 ? CIFConfig::PARENT_VIF_KEY : "other");
      e->set_value(Vif(in));
    }
  }
  return m.SerializeAsString();
}

std::string NodeValue(FuzzReader& in) {
  if (in.byte() % 4 == 0) return in.bytes(in.byte());
  v::TransportNodeConfigMsg tn;
  tn.set_type(static_cast<v::TransportNodeConfigMsg::NodeType>(in.byte() % 10));
  return tn.SerializeAsString();
}

std::string SpanValue(FuzzReader& in) {
  if (in.byte() % 4 == 0) return in.bytes(in.byte());
  v::ConfigSpanMsg span;
  // The filter is left unset half the time, so that the reader also meets a span without one.
  if (in.byte() & 1) span.set_filter(static_cast<v::ConfigSpanMsg::FilterType>(in.byte() % 4));
  span.set_exclude_all(in.byte() & 1);
  for (int n = in.byte() % 3; n > 0; --n) span.mutable_exclude()->add_vif(Vif(in));
  return span.SerializeAsString();
}

void Step(FuzzReader& in, StateCache& cache, CIFConfig& cif, ozn::Corvane::Service& corvane) {
  static const uint32_t properties[] = {LSP_ATTACHMENT, LSP_SWITCH_ID, LSP_ADDRESS_BINDINGS, LSP_EXTRA_CONFIGS};
  const uint32_t op = in.byte() & 1 ? OPERATION_UPDATE : OPERATION_DELETE;
  // The operation has already been read, so each input byte keeps its meaning whichever case is
  // taken; 6 falls to the default.
  switch (in.byte() % 7) {
    case 0:
      // A braced list is evaluated left to right, so key, property and value take their bytes in a
      // fixed order and an input replays the same way.
      cif.UpdateConfig({{TRANSPORT_NODE_CONFIG, Key(in), op, in.byte() & 1 ? uint32_t(TN_TYPE) : 0, NodeValue(in)}});
      break;
    case 1: cif.UpdateConfig({{CONFIG_SPAN, Key(in), op, INVALID_PROPERTY, SpanValue(in)}}); break;
    case 2: {
      const uint32_t property = in.pick(properties);
      // Goes in through the config table, not by a direct call, so the configuration sees the row
      // only as an observer of the cache would.
      cache.GetConfigTable()->UpdateDesiredState(
          {{LOG_SWITCH_PORT_CONFIG, Key(in), op, property, PortValue(in, property)}}, false);
      break;
    }
    case 3:
      cache.GetConfigTable()->UpdateRuntimeState(
          {{VIF_STATE, Vif(in), op, INVALID_PROPERTY, in.byte() & 1 ? "" : in.bytes(4)}}, false);
      break;
    case 4: {
      // Parses the serialised key back, so the port resolved here has one of the same four ids as
      // the rows.
      v::UuidMsg id;
      id.ParsePartialFromString(Key(in));
      v::LogSwitchPortAddressBindingMsg binding;
      // The two halves land in bits 32 to 47 and 0 to 15, so the address fits 48 bits.
      binding.mutable_mac_address()->set_mac(uint64_t(in.u16()) << 32 | in.u16());
      cif.ResolveCifPort(id, Attachment(in), binding);
      break;
    }
    case 5: corvane.NotifyVif(Vif(in), in.u16(), in.byte() & 1); break;
    default: {
      v::UuidMsg id;
      id.ParsePartialFromString(Key(in));
      // Both name forms are tried, with and without the prefix, over the same few ids.
      const std::string port = (in.byte() & 1 ? "cv-" : "") + UuidMsgToString(id);
      switch (in.byte() % 4) {
        case 0: cif.DeleteCifPort(port, in.byte() & 1); break;
        case 1: cif.MarkOutOfSync(port); break;
        case 2: cif.ResyncCifPort(in.byte() & 1); break;
        default: cif.OnHostVifUpdate(Vif(in), UuidMsgToString(id));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cfgAgentLogLevel = LEVEL_OFF;
  // Held for the whole input; being recursive, it can be taken again by code called on this
  // thread.
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  FuzzReader in(data, size);
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  // The configuration keeps plain pointers to link, ports and corvane, so they are declared first
  // and outlive it: locals are destroyed in reverse order.
  Link link;
  Ports ports;
  ozn::Corvane::Service corvane(0);
  boost::intrusive_ptr<CIFConfig> cif(new CIFConfig(cache.get(), &link, nullptr, &ports, &corvane));
  // Ports and configuration need each other, so this link is closed after both exist and before
  // the first step.
  ports.cif = cif.get();
  // At most 64 steps, which bounds the time one input can take.
  for (int steps = 0; in.more() && steps < 64; ++steps) Step(in, *cache, *cif, corvane);
  cif->Stop();
  return 0;
}
