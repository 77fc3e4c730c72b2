// Defining an address set or a container: one engine table staged in a table
// transaction, begun and committed here or joining the caller's.
#include <cstring>

#include "hxk/status.h"
#include "lumo2pf/lumo2pf_addrset.h"
#include "lumo2pf/lumo2pf_tlv.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

constexpr const char* kFn = "LUMOConversionCreateAddrSet";
constexpr int kConfigAccess = 2;
constexpr uint32_t kHeadLen = sizeof(LumoAddrSetCreateBody);
constexpr uint32_t kChainAt = kHeadLen + sizeof(LumoTlvChain);

// The table list alone: its ticket is all a set's definition needs.
struct TableTxn {
  pfioc_trans head;
  pfioc_trans_e e;
};

void BuildTxn(uint32_t ticket, uint64_t gen, TableTxn* t) {
  memset(t, 0, sizeof *t);
  t->head.size = 1;
  t->head.esize = sizeof(pfioc_trans_e);
  t->head.gen = gen;
  t->e.rs_num = PF_RULESET_TABLE;
  t->e.ticket = ticket;
}

uint32_t BeginTables(pfi_kif* kif, uint32_t* ticket) {
  TableTxn t;
  BuildTxn(0, 0, &t);
  if (int err = pfioctl_buf(kif, DIOCXBEGIN, &t, sizeof t, kConfigAccess)) {
    printf("%s: failed to start transaction: %d\n", kFn, err);
    return HXK_FAILURE;
  }
  *ticket = t.e.ticket;
  return HXK_OK;
}

uint32_t CommitTables(pfi_kif* kif, uint32_t ticket, uint64_t gen) {
  TableTxn t;
  BuildTxn(ticket, gen, &t);
  if (int err = pfioctl_buf(kif, DIOCXCOMMIT, &t, sizeof t, kConfigAccess)) {
    printf("%s: failed to commit transaction: %d\n", kFn, err);
    return HXK_FAILURE;
  }
  return HXK_OK;
}

// Its own failure is only logged: the caller's result stands.
void RollbackTables(pfi_kif* kif, uint32_t ticket) {
  TableTxn t;
  BuildTxn(ticket, 0, &t);
  if (int err = pfioctl_buf(kif, DIOCXROLLBACK, &t, sizeof t, kConfigAccess)) {
    printf("%s: failed to rollback transaction: %d\n", kFn, err);
  }
}

pfr_addr* Entries(pfioc_table* io) { return static_cast<pfr_addr*>(pfioc_table_elements(io)); }

uint32_t AddAddresses(pfi_kif* kif, const LumoAddrSetCreateBody* b, pfioc_table* io) {
  const auto* members = reinterpret_cast<const LumoAddress*>(b + 1);
  for (uint32_t i = 0; i < b->count; ++i) {
    LumoAddress a;
    memcpy(&a, &members[i], sizeof a);
    if (LUMOConvertAddrSetAddress(kif, &a, &Entries(io)[i])) return HXK_FAILURE;
  }
  return HXK_OK;
}

// The chain's header against the body.
uint32_t CheckChain(const LumoAddrSetCreateBody* b, uint32_t len) {
  if (len < kChainAt) {
    printf("%s: invalid msg size %u (minimum msg size %lu)", kFn, len, (unsigned long)kHeadLen);
    return HXK_FAILURE;
  }
  if (b->size != len - kHeadLen) {
    printf("%s: invalid container size %u (expected %u)", kFn, b->size, len - kHeadLen);
    return HXK_FAILURE;
  }
  LumoTlvChain chain;
  memcpy(&chain, b + 1, sizeof chain);
  if (chain.size != len - kChainAt) {
    printf("%s: invalid tlv chain size %u (expected size %u)", kFn, chain.size, len - kChainAt);
    return HXK_FAILURE;
  }
  if (chain.count != b->count) {
    printf("%s: mismatch on the number of objects (tlv %d != msg %d)\n", kFn, int(chain.count), int(b->count));
    return HXK_FAILURE;
  }
  // Each element takes its 8-byte header at least: a count beyond that would
  // size a request the chain can never fill.
  if (chain.count > chain.size / sizeof(LumoMsgTlv)) {
    printf("%s: %u elements cannot fit a tlv chain of %u bytes\n", kFn, chain.count, chain.size);
    return HXK_FAILURE;
  }
  return HXK_OK;
}

// Each element must lie whole inside the chain; its value is copied by the
// conversion and freed with the request.
uint32_t AddAttributes(pfi_kif* kif, LumoAddrSetCreateBody* b, uint32_t len, pfioc_table* io) {
  uint8_t* at = reinterpret_cast<uint8_t*>(b) + kChainAt;
  uint32_t left = len - kChainAt;
  for (uint32_t i = 0; i < b->count; ++i) {
    LumoMsgTlv head;
    if (left < sizeof head) return HXK_FAILURE;
    memcpy(&head, at, sizeof head);
    if (head.len > left - sizeof head) return HXK_FAILURE;
    pfr_addr* e = &Entries(io)[i];
    e->pfra_af = PF_AF_TLV;
    LumoEngineTlv tlv;
    if (LUMOConvertFWtlv2pf_tlv(kif, reinterpret_cast<LumoMsgTlv*>(at), &tlv)) return HXK_FAILURE;
    static_assert(sizeof tlv == sizeof e->pfra_u.tlv);
    memcpy(&e->pfra_u.tlv, &tlv, sizeof tlv);
    at += sizeof head + head.len;
    left -= uint32_t(sizeof head + head.len);
  }
  return HXK_OK;
}

void FreeRequest(pfioc_table* io, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    pfr_addr* e = &Entries(io)[i];
    if (e->pfra_af == PF_AF_TLV && e->pfra_u.tlv.value) LUMOFree(e->pfra_u.tlv.value);
  }
  free(io, M_TEMP);
}

// The member data against its type, before the member count sizes any
// request.
uint32_t CheckMembers(const LumoAddrSetCreateBody* b, uint32_t len, uint32_t* status) {
  uint32_t rc = HXK_OK;
  if (b->type == kLumoSetOfAttributes) {
    rc = CheckChain(b, len);
  } else if (b->type != kLumoSetOfAddresses) {
    printf("%s : invalid container type %d", kFn, int(b->type));
    rc = HXK_FAILURE;
  }
  if (rc) *status = kCmdBadMessage;
  return rc;
}

uint32_t FillMembers(pfi_kif* kif, LumoAddrSetCreateBody* b, uint32_t len, pfioc_table* io, uint32_t* status) {
  uint32_t rc = b->type == kLumoSetOfAddresses ? AddAddresses(kif, b, io) : AddAttributes(kif, b, len, io);
  if (rc) *status = kCmdBadMessage;
  return rc;
}

// The request sized, filled and sent; whatever it holds is freed here.
uint32_t Define(pfi_kif* kif, LumoAddrSetCreateBody* b, uint32_t len, uint32_t ticket, uint32_t* status) {
  uint64_t want = sizeof(pfioc_table) + uint64_t(b->count) * sizeof(pfr_addr);
  if (want > UINT32_MAX) {
    printf("%s: integer overflows when adding %d addresses to addrset %s.\n", kFn, int(b->count), b->id);
    return HXK_NO_MEMORY;
  }
  auto* io = static_cast<pfioc_table*>(malloc(uint32_t(want), M_TEMP, M_NOWAIT | M_ZERO));
  if (!io) {
    printf("%s: out of memory\n", kFn);
    return HXK_NO_MEMORY;
  }
  hxk_Strlcpy(io->pfrio_table.pfrt_name, b->id, kLumoAddrSetIdLen);
  // A set lives until command 14 destroys it: without this the engine drops
  // it at the commit whenever no rule of the main rule set names it yet.
  io->pfrio_table.pfrt_flags = PFR_TFLAG_PERSIST;
  io->pfrio_table.pfrt_content_type = b->type;
  io->pfrio_table.pfrt_content_size = b->size;
  io->pfrio_esize = sizeof(pfr_addr);
  io->pfrio_size = int32_t(b->count);
  io->pfrio_ticket = ticket;
  io->pfrio_flags = PFR_FLAG_ADDRSTOO;
  uint32_t rc = FillMembers(kif, b, len, io, status);
  if (rc == HXK_OK) {
    if (int err = pfioctl_buf(kif, DIOCRINADEFINE, io, uint32_t(want), kConfigAccess)) {
      printf("%s: cannot add addresses: pfioctl returned code %d\n", kFn, err);
      *status = LumoEngineStatus(err, kCmdBadState);
      rc = HXK_FAILURE;
    }
  }
  FreeRequest(io, b->count);
  return rc;
}

// What can be refused before any transaction is touched.
uint32_t CheckBody(const LumoAddrSetCreateBody* b, uint32_t len, uint32_t* status) {
  if (b->type == kLumoSetOfAddresses &&
      LUMOCheckObjArraySize(len, kHeadLen, sizeof(LumoAddress), b->count, status) != HXK_OK) {
    return HXK_FAILURE;
  }
  if (!LumoIdFits(b->id, kLumoAddrSetIdLen)) {
    printf("%s: addrset id %.38s is too long", kFn, b->id);
    *status = kCmdBadMessage;
    return HXK_FAILURE;
  }
  return HXK_OK;
}

}  // namespace

uint32_t LUMOConversionCreateAddrSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  auto* b = static_cast<LumoAddrSetCreateBody*>(body);
  return LumoConversionTraced(kif, kFn, [&]() -> uint32_t {
    b->cleared = 0;
    if (CheckBody(b, len, status)) return HXK_FAILURE;
    uint32_t ticket = 0;
    uint32_t rc = HXK_OK;
    if (b->flags & kLumoSetBegin) {
      if (BeginTables(kif, &ticket)) {
        *status = kCmdBadTransaction;
        rc = HXK_FAILURE;
      } else {
        b->ticket = ticket;
      }
    } else {
      ticket = b->ticket;
    }
    if (rc == HXK_OK) rc = CheckMembers(b, len, status);
    if (rc == HXK_OK) rc = Define(kif, b, len, ticket, status);
    if (rc == HXK_OK && (b->flags & kLumoSetCommit)) rc = CommitTables(kif, ticket, b->gen);
    if (rc != HXK_OK) RollbackTables(kif, ticket);
    return rc;
  });
}

}  // namespace lumo
