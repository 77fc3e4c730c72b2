// The element-form migration commands of the rulesets, the gateway
// bindings and expected ports and the source host.  Every import is read
// within its block's own length, which the dispatcher's caller proved to
// be inside its buffer.
#include <cerrno>
#include <cstring>

#include "pf_export.h"
#include "pf_ioctl.h"
#include "pf_lb.h"

namespace lumo {

namespace {

// A block's own length, no further than the caller's buffer.
size_t BlockLen(const void* addr, size_t head) {
  uint32_t len;
  memcpy(&len, static_cast<const uint8_t*>(addr) + sizeof(uint32_t), sizeof len);
  size_t buf = pf_ioctl_buf_len();
  size_t n = len < buf ? len : buf;
  return n < head ? 0 : n;
}

}  // namespace

bool pf_ioctl_is_migrate_cmd(uint32_t cmd) {
  switch (cmd) {
    case DIOCEXPORTTLVRULES:
    case DIOCEXPORTTLVALGS:
    case DIOCIMPORTTLVALGS:
    case DIOCEXPORTTLVALGPORTS:
    case DIOCIMPORTTLVALGPORTS:
    case DIOCEXPORTTLVSOURCEHOST:
    case DIOCIMPORTTLVSOURCEHOST:
    case DIOCEXPORTTLVSTATES:
    case DIOCADDSTATES:
    case PF_CMD_SIP_PERSIST_EXPORT:
    case PF_CMD_SIP_PERSIST_IMPORT:
      return true;
    default:
      return false;
  }
}

int pf_ioctl_migrate(pfi_kif* kif, uint32_t cmd, void* addr) {
  auto* sec = static_cast<pf_tlv_section_hdr*>(addr);
  switch (cmd) {
    case DIOCEXPORTTLVRULES:
      return pf_rulesets_export_tlv(kif, sec);
    case DIOCEXPORTTLVALGS:
      return pf_export_tlv_algs(kif, sec);
    case DIOCIMPORTTLVALGS:
      return pf_import_tlv_algs(kif, sec, BlockLen(addr, sizeof *sec));
    case DIOCEXPORTTLVALGPORTS:
      return pf_export_tlv_algports(kif, sec);
    case DIOCIMPORTTLVALGPORTS:
      return pf_import_tlv_algports(kif, sec, BlockLen(addr, sizeof *sec));
    case DIOCEXPORTTLVSOURCEHOST:
      return pf_export_tlv_source_host(kif, static_cast<pf_tlv_source_host_hdr*>(addr));
    case DIOCIMPORTTLVSOURCEHOST:
      return pf_import_tlv_source_host(kif, static_cast<const pf_tlv_source_host_hdr*>(addr),
                                       BlockLen(addr, sizeof(pf_tlv_source_host_hdr)));
    case DIOCEXPORTTLVSTATES:
      return pf_ioctl_export_tlv_states(kif, sec);
    case DIOCADDSTATES:
      return pf_ioctl_add_states(kif, static_cast<uint8_t*>(addr));
    case PF_CMD_SIP_PERSIST_EXPORT:
      return pf_export_tlv_sip_persist_table(kif, static_cast<pflb_sip_table_hdr*>(addr));
    case PF_CMD_SIP_PERSIST_IMPORT:
      return pf_import_tlv_sip_persist_table(kif, static_cast<const uint8_t*>(addr),
                                             uint32_t(BlockLen(addr, sizeof *sec)));
    default:
      return ENODEV;
  }
}

}  // namespace lumo
