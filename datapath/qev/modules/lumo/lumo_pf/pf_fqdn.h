// What a VM's guest resolved: per VM, the addresses its domain names stood
// for, each with the domain values and a time to live.  Shared by every
// filter; read and changed only under the task lock.
#pragma once

#include <cstdint>

#include "pfvar.h"

namespace lumo {

constexpr uint32_t DIOCADDDOMAIN2IPMAP = 0xC0044496;

// DIOCADDDOMAIN2IPMAP (20 bytes, entries of 64 inline after it): u32
//   entries | 4 u16 type, u16 kind, u32 value length, u64 the domain's
//   value record (kind 3) | entry: u8 family | 4 u32 time to live (s) | 8
//   address [16].
struct __attribute__((packed)) pfioc_domain_map {
  uint32_t count;
  uint16_t type;
  uint16_t kind;
  uint32_t value_len;
  uint64_t value;
};
static_assert(sizeof(pfioc_domain_map) == 20);
struct __attribute__((packed)) pfioc_domain_addr {
  uint8_t af;
  uint8_t pad[3];
  uint32_t ttl;
  pf_addr addr;
  uint8_t rest[40];
};
static_assert(sizeof(pfioc_domain_addr) == 64);

// DIOCGETFQDNENTRY (56 bytes): address [16] | 16 u8 family (0 starts the
//   walk) | 20 u32 domains (0: no further entry) | 24 u64 last update | 32
//   u64 expiry (uptime seconds) | 40 u32 time to live | 44 u8 sticky | 45
//   u8 active | 48 u32 references.
struct pfioc_fqdn_entry {
  pf_addr addr;
  uint8_t af;
  uint8_t pad[3];
  uint32_t domains;
  uint64_t updated;
  uint64_t expire;
  uint32_t ttl;
  uint8_t sticky;
  uint8_t active;
  uint8_t pad2[2];
  uint32_t refs;
  uint32_t pad3;
};
static_assert(sizeof(pfioc_fqdn_entry) == 56);

// DIOCGETUUIDENTRY: slots of 1112 bytes; slot 0 names the address (16, u8
//   family at 16) and the slots (u32 at 1108); slot i gets the i-th domain's
//   text at 17.
constexpr uint32_t PF_FQDN_SLOT = 1112, PF_FQDN_SLOT_TEXT = 17, PF_FQDN_SLOT_TEXT_LEN = 1090,
                   PF_FQDN_SLOT_COUNT = 1108;

bool pf_ioctl_is_fqdn_cmd(uint32_t cmd);
int pf_ioctl_fqdn(pfi_kif* kif, uint32_t cmd, void* addr);
// A filter leaves: its VM's addresses go with the last of the VM's filters
// (`last`), and every VM's when the shared record goes.
void pf_fqdn_release(pfi_kif* kif, bool last);

}  // namespace lumo
