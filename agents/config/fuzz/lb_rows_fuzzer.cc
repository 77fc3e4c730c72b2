// Store rows of load-balancer objects built from the input (a few ids, so
// that objects link), or raw bytes as row values, batch by batch through
// the app. Every message it sends must walk as the module walks it: the
// head's count and data length agree with entries of known kinds whose
// lengths match their own counts and fit the buffer.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agents/config/fuzz/fuzz_reader.h"
#include "agents/config/lb/lb_app.h"
#include "agents/config/runtime/logger.h"
#include "lumo_lb_msg.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace {

using namespace CfgAgent;
namespace v = talvor::ozn::velkdb;

// There are only eight possible ids, from two left and four right values. Both halves zero is one
// of them, so the app also meets an all-zero id.
void Id(FuzzReader& in, v::UuidMsg* id) {
  id->set_left(in.byte() % 2);
  id->set_right(in.byte() % 4);
}

// Form 2 sets neither field, so an address can be present yet empty. An IPv4 value has only its
// top and lowest octets drawn: 10 and 5 there give 0x0a000005. An IPv6 value is 0 to 19 bytes
// long, so lengths other than the proper 16 occur.
template <class A>
void PutAddress(FuzzReader& in, A* a) {
  const uint8_t form = in.byte() % 3;
  if (form == 0) a->set_ipv4(uint32_t(in.byte()) << 24 | in.byte());
  if (form == 1) a->set_ipv6(in.bytes(in.byte() % 20));
}

std::string Text(FuzzReader& in) { return in.bytes(in.byte() % 8); }

// Returns one row value: a serialized object of the given type, its fields drawn from the input in
// the order of the statements. Past the end of the input the draws give 0 or empty text, so a
// short input still yields a well-formed message.
std::string Build(FuzzReader& in, uint32_t type) {
  switch (type) {
    case v::LB_SERVICE: {
      v::LbServiceMsg m;
      Id(in, m.mutable_id());
      m.set_display_name(in.bytes(in.byte()));
      m.set_enabled(in.byte() & 1);
      // Zero to three references, with repeats possible, so a service can name the same virtual
      // server twice.
      for (int n = in.byte() % 4; n > 0; --n) Id(in, m.add_virtual_server_id());
      if (in.byte() & 1) Id(in, m.mutable_applied_to()->mutable_attachment_id());
      return m.SerializeAsString();
    }
    case v::LB_VIRTUAL_SERVER: {
      v::LbVirtualServerMsg m;
      Id(in, m.mutable_id());
      PutAddress(in, m.mutable_ip_address());
      m.set_port(Text(in));
      m.set_ip_protocol(static_cast<v::LbVirtualServerMsg::IpProtocol>(in.byte() % 3));
      // The low three bits each switch one reference on: 5 sets the pool and the persistence
      // profile and leaves the application profile unset.
      const uint8_t refs = in.byte();
      if (refs & 1) Id(in, m.mutable_pool_id());
      if (refs & 2) Id(in, m.mutable_application_profile_id());
      if (refs & 4) Id(in, m.mutable_persistence_profile_id());
      return m.SerializeAsString();
    }
    case v::LB_POOL: {
      v::LbPoolMsg m;
      Id(in, m.mutable_id());
      for (int n = in.byte() % 4; n > 0; --n) {
        auto* member = m.add_member();
        PutAddress(in, member->mutable_ip_address());
        // With the bit clear the port stays unset, which differs from a port set to empty text.
        if (in.byte() & 1) member->set_port(Text(in));
      }
      // The group is drawn independently of the members above, so a pool can have both, either or
      // neither.
      if (in.byte() & 1) {
        Id(in, m.mutable_member_group()->mutable_container_id());
        if (in.byte() & 1) m.mutable_member_group()->set_port(Text(in));
      }
      return m.SerializeAsString();
    }
    case v::LB_APPLICATION_PROFILE: {
      v::LbApplicationProfileMsg m;
      Id(in, m.mutable_id());
      m.set_application_type(static_cast<v::LbApplicationProfileMsg::ApplicationType>(in.byte() % 4));
      m.mutable_fast_tcp_profile()->set_idle_timeout(in.byte());
      m.mutable_fast_udp_profile()->set_idle_timeout(in.byte());
      return m.SerializeAsString();
    }
    case v::LB_PERSISTENCE_PROFILE: {
      v::LbPersistenceProfileMsg m;
      Id(in, m.mutable_id());
      m.set_type(static_cast<v::LbPersistenceProfileMsg::PersistenceProfileType>(in.byte() % 4));
      if (in.byte() & 1) m.mutable_source_ip_persistence()->set_timeout(Text(in));
      return m.SerializeAsString();
    }
    case v::CONTAINER: {
      v::ContainerMsg m;
      Id(in, m.mutable_id());
      for (int n = in.byte() % 4; n > 0; --n) PutAddress(in, m.add_ip_address());
      return m.SerializeAsString();
    }
    case v::ENTITY_GROUP_RELATION: {
      v::EntityGroupRelationMsg m;
      Id(in, m.mutable_id());
      m.set_entity_type(static_cast<v::EntityGroupRelationMsg::EntityType>(in.byte() % 4));
      for (int n = in.byte() % 4; n > 0; --n) Id(in, m.add_container());
      return m.SerializeAsString();
    }
  }
  // Reached for 77, the one entry of kTypes without a case: up to 255 raw bytes.
  return in.bytes(in.byte());
}

// The entry's length from its own counts; 0 for a kind the module refuses.
uint64_t Expected(const uint8_t* e) {
  // Counts are copied out with memcpy because e is a plain byte pointer, with no promise of
  // alignment.
  uint32_t a = 0, b = 0;
  switch (e[0]) {
    case lumo::LB_UPD_LBS:
      std::memcpy(&a, e + offsetof(lumo::pflb_lbs_rec, lsp_count), 4);
      // The 16ull makes the product 64-bit, so a huge count cannot wrap round to a length that
      // seems to match. A count of 3 adds 48 bytes to the fixed record.
      return sizeof(lumo::pflb_lbs_rec) + 16ull * a;
    case lumo::LB_UPD_LBS_DEL: return sizeof(lumo::pflb_lbs_del_rec);
    case lumo::LB_UPD_VS: return sizeof(lumo::pflb_vs_rec);
    case lumo::LB_UPD_VS_DEL: return sizeof(lumo::pflb_vs_del_rec);
    case lumo::LB_UPD_POOL:
      std::memcpy(&a, e + offsetof(lumo::pflb_pool_rec, lbs_count), 4);
      std::memcpy(&b, e + offsetof(lumo::pflb_pool_rec, pm_count), 4);
      // Two variable parts follow the fixed record: counts of 2 and 3 add 32 + 72 = 104 bytes.
      return sizeof(lumo::pflb_pool_rec) + 16ull * a + 24ull * b;
    case lumo::LB_UPD_POOL_DEL:
      std::memcpy(&a, e + offsetof(lumo::pflb_pool_del_rec, lbs_count), 4);
      return sizeof(lumo::pflb_pool_del_rec) + 16ull * a;
  }
  return 0;
}

// Whether the batch's delta is refused, as by a module that lost its state.
bool gRefuseDelta = false;

// Takes the place of the ioctl call, so it sees each message as the app hands it over. The
// argument holds the buffer's length at offset 8 and its address as a 64-bit integer at offset 12.
// That offset is not a multiple of 8, hence the memcpy.
int Check(unsigned, void* argument) {
  uint32_t length;
  uint64_t data;
  std::memcpy(&length, static_cast<uint8_t*>(argument) + 8, sizeof length);
  std::memcpy(&data, static_cast<uint8_t*>(argument) + 12, sizeof data);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  lumo::pflb_msg_hdr head;
  std::memcpy(&head, bytes, sizeof head);
  // The data may be shorter than the buffer but not longer, and a message without entries counts
  // as a failure.
  if (head.buf_len != length || head.data_len > length || head.count <= 0) std::abort();
  uint64_t at = sizeof head;
  for (int32_t i = 0; i < head.count; ++i) {
    if (at + sizeof(lumo::pflb_entry_hdr) > head.data_len) std::abort();
    lumo::pflb_entry_hdr h;
    std::memcpy(&h, bytes + at, sizeof h);
    // The order matters: the entry must be shown to end within the data before Expected reads its
    // counts.
    if (h.len % 8 != 0 || at + h.len > head.data_len || Expected(bytes + at) != h.len) std::abort();
    at += h.len;
  }
  // Bytes left over after the last counted entry are a failure too.
  if (at != head.data_len) std::abort();
  // Refusal comes last, so a refused delta has still been checked in full. A full sync is accepted
  // even in a refusing batch, which leaves the app a way to recover.
  if (gRefuseDelta && head.full_sync == 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

const uint32_t kTypes[] = {v::LB_SERVICE, v::LB_VIRTUAL_SERVER,     v::LB_POOL,  v::LB_APPLICATION_PROFILE,
                           v::CONTAINER,  v::ENTITY_GROUP_RELATION, v::LB_PERSISTENCE_PROFILE, 77};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cfgAgentLogConsoleOutput = false;
  cfgAgentLogLevel = LEVEL_OFF;
  boost::intrusive_ptr<LbApp> app(new LbApp(nullptr, nullptr));
  app->SetIoctl(Check);
  FuzzReader in(data, size);
  while (in.more()) {
    // Bit 0 marks the batch as a full sync, bit 1 makes the values raw bytes, and bit 2 refuses
    // deltas. A control of 6 is thus a delta batch of raw values whose delta messages fail.
    const uint8_t control = in.byte();
    gRefuseDelta = (control & 4) != 0;
    UpdateList rows;
    // At most seven rows. A batch may also be empty, and Update is still called with it.
    for (int n = in.byte() % 8; n > 0 && in.more(); --n) {
      const uint32_t type = in.pick(kTypes);
      const uint32_t op = in.byte() % 3;
      std::string value = (control & 2) ? in.bytes(in.byte()) : Build(in, type);
      rows.emplace_back(type, "", op, 0, std::move(value));
    }
    app->Update(rows, (control & 1) != 0);
  }
  return 0;
}
