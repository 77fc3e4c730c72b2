// Spoof guard in both of the engine's forms, chosen on every call by the
// filter's shared-address-set setting.
#include <cstring>

#include "hxk/status.h"
#include "lumo2pf/lumo2pf_query.h"
#include "lumo2pf/lumo2pf_settings.h"
#include "lumo2pf/lumo2pf_spoofguard.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Sent with the requests that set, enable, disable or clear spoof guard. The requests that only
// read its state send 0.
constexpr int kConfigMode = 2;
constexpr uint32_t kAddrLen = sizeof(LumoAddress);
// Address kinds as used in the command body. They are a different numbering from the engine kinds
// below: an address set is 11 here and 3 there, so the value must be translated in both directions
// even though IPv4 and IPv6 happen to agree.
constexpr uint16_t kMsgIPv4 = 1, kMsgIPv6 = 2, kMsgAddrSet = 11;
constexpr uint8_t kSgIPv4 = 1, kSgIPv6 = 2, kSgAddrSet = 3;

// The classic setting travels in a record longer than the setting itself.
struct ClassicRequest {
  pfi_spoofguard_cfg cfg;
  uint8_t tail[8];
};
// Guards the length of the record that is handed over with sizeof, so a change to the engine's
// setting breaks the build instead of the request.
static_assert(sizeof(ClassicRequest) == 112);

// Asks for the shared-address-set flag on each call and remembers nothing. A guard created before
// the setting changed is therefore checked or deleted in the new form. A failed read counts as the
// classic form, and its status goes into a local so that the caller's status is not disturbed.
bool ListForm(pfi_kif* kif) {
  uint8_t scratch[4] = {};
  uint32_t st = kCmdOk;
  return LUMOConversionGetSharedAddrSet(kif, scratch, sizeof scratch, &st) == HXK_OK && (scratch[0] & 1);
}

// Records follow the fixed part of the body without gaps. The index is not checked here; callers
// must have bounded it.
LumoAddress* Record(void* body, uint32_t i) {
  return reinterpret_cast<LumoAddress*>(static_cast<uint8_t*>(body) + sizeof(LumoSpoofGuardBody) + i * kAddrLen);
}

// Here the text is a plain argument, not a format string, so it must not contain the error
// placeholder itself.
uint32_t Failed(const char* fn, const char* what, int err, uint32_t* status) {
  printf("%s: %s: %d\n", fn, what, err);
  *status = LumoEngineStatus(err, kCmdBadState);
  return HXK_FAILURE;
}

// Expects six readable bytes at m.
void TraceMac(pfi_kif* kif, const char* fn, const uint8_t* m) {
  if (LumoConversionTrace(kif)) {
    printf("%s:   spoofguard mac: %02x:%02x:%02x:%02x:%02x:%02x\n", fn, m[0], m[1], m[2], m[3], m[4], m[5]);
  }
}

// ---- create ------------------------------------------------------------------------------

uint32_t CreateClassic(pfi_kif* kif, LumoSpoofGuardBody* b, void* body, uint32_t* status) {
  static const char* const fn = "LUMOConversionCreateSpoofGuardClassic";
  // The classic setting has room for a single address or address set, so a list is refused before
  // anything is built.
  if (b->count > 1) {
    printf("%s: Too many ip addresses: %u\n", fn, unsigned(b->count));
    *status = kCmdInvalidArgument;
    return HXK_FAILURE;
  }
  ClassicRequest rq{};
  pfi_spoofguard_cfg& cfg = rq.cfg;
  // Bit 0 is the enabled bit that the classic check reports back. Setting it here stores and
  // enables the guard in one request, where the list form needs two.
  cfg.flags = 1;
  const LumoAddress* a = Record(body, 0);
  switch (a->kind) {
    case kMsgIPv4:
      cfg.kind = kSgIPv4;
      memcpy(cfg.addr, a->u.raw, 4);
      break;
    case kMsgIPv6:
      cfg.kind = kSgIPv6;
      memcpy(cfg.addr, a->u.raw, 16);
      break;
    case kMsgAddrSet: {
      const char* id = reinterpret_cast<const char*>(a->u.raw);
      // Checked before copying, because the bounded copy below would silently shorten a long id
      // and so name another set. The message limits its output to 38 characters since an id that
      // fails the test may have no terminator.
      if (!LumoIdFits(id, kLumoAddrSetIdLen)) {
        printf("%s: addrset id %.38s is too long", fn, id);
        *status = kCmdBadMessage;
        return HXK_FAILURE;
      }
      cfg.kind = kSgAddrSet;
      hxk_Strlcpy(reinterpret_cast<char*>(cfg.addr), id, kLumoAddrSetIdLen);
      break;
    }
    default:
      *status = kCmdBadMessage;
      return HXK_FAILURE;
  }
  memcpy(cfg.mac, b->mac, sizeof cfg.mac);
  // Sends the whole record including its tail, which stays zero.
  if (int err = pfioctl_buf(kif, DIOCSETSPOOFGUARD, &rq, sizeof rq, kConfigMode)) {
    return Failed(fn, "failed to set spoofguard", err, status);
  }
  return HXK_OK;
}

// Translates records into engine entries and stops at the first one that is not an IPv4 or IPv6
// address; an address set is refused in this form. The output must have room for count zeroed
// entries, because an IPv4 address fills only the first 4 bytes.
uint32_t FillAddrs(const char* fn, void* body, uint32_t count, pfr_addr* out, uint32_t* status) {
  for (uint32_t i = 0; i < count; ++i) {
    const LumoAddress* a = Record(body, i);
    if (a->kind == kMsgIPv4) {
      memcpy(out[i].pfra_u.raw, a->u.raw, 4);
      out[i].pfra_af = PF_AF_INET;
      // A full-length prefix, 32 bits here and 128 for IPv6, makes the entry match one single
      // address.
      out[i].pfra_net = 32;
    } else if (a->kind == kMsgIPv6) {
      memcpy(out[i].pfra_u.raw, a->u.raw, 16);
      out[i].pfra_af = PF_AF_INET6;
      out[i].pfra_net = 128;
    } else {
      printf("%s: spoofguard ip[%u] is invalid: %u", fn, unsigned(i), unsigned(a->kind));
      *status = kCmdBadMessage;
      return HXK_FAILURE;
    }
  }
  return HXK_OK;
}

// Sends the addresses and then enables the guard, as two separate requests. The caller has already
// limited the count, which bounds the allocation. A count of 0 allocates the header alone and
// sends an empty list.
uint32_t CreateList(pfi_kif* kif, LumoSpoofGuardBody* b, void* body, uint32_t* status) {
  static const char* const fn = "LUMOConversionCreateSpoofGuardNew";
  size_t size = sizeof(pfioc_sg_addrs) + size_t(b->count) * sizeof(pfr_addr);
  // M_NOWAIT makes the allocation return null instead of sleeping, so that case must be handled.
  // M_ZERO supplies the zeroed entries that FillAddrs relies on.
  auto* rq = static_cast<pfioc_sg_addrs*>(malloc(size, M_TEMP, M_NOWAIT | M_ZERO));
  if (!rq) {
    printf("%s: No memory for %u ip addresses\n", fn, unsigned(b->count));
    *status = kCmdOutOfMemory;
    return HXK_NO_MEMORY;
  }
  // The entries start directly behind the header, at rq + 1, which matches the size computed
  // above.
  uint32_t rc = FillAddrs(fn, body, b->count, reinterpret_cast<pfr_addr*>(rq + 1), status);
  if (rc == HXK_OK) {
    memcpy(rq->mac, b->mac, sizeof rq->mac);
    rq->count = b->count;
    // Tells the engine how large one entry is, next to how many there are.
    rq->esize = sizeof(pfr_addr);
    if (int err = pfioctl_buf(kif, DIOCSETSPOOFGUARDADDRS, rq, size, kConfigMode)) {
      rc = Failed(fn, "failed to set spoofguard addresses", err, status);
    }
  }
  // Enabling comes last, so a guard whose addresses were refused is not switched on.
  if (rc == HXK_OK) {
    // A failing enable leaves the addresses in place.
    pfioc_sg_ctl ctl{};
    ctl.enable = 1;
    memcpy(ctl.mac, b->mac, sizeof ctl.mac);
    if (int err = pfioctl_buf(kif, DIOCSETSPOOFGUARDCTL, &ctl, sizeof ctl, kConfigMode)) {
      rc = Failed(fn, "failed to enable spoofguard", err, status);
    }
  }
  // All paths after the allocation meet here, so a new error case must set rc rather than return
  // early.
  free(rq, M_TEMP);
  return rc;
}

// ---- check -------------------------------------------------------------------------------

void PutRecord(void* body, uint32_t i, uint16_t kind, const void* value, size_t n) {
  LumoAddress a{};
  a.kind = kind;
  memcpy(a.u.raw, value, n);
  memcpy(Record(body, i), &a, sizeof a);
}

uint32_t CheckClassic(pfi_kif* kif, LumoSpoofGuardBody* b, void* body, uint32_t* status) {
  static const char* const fn = "LUMOConversionCheckSpoofGuardClassic";
  ClassicRequest rq{};
  // One request returns the setting and the counters together; the statistics command reads the
  // same record.
  if (int err = pfioctl_buf(kif, DIOCCHKSPOOFGUARD, &rq, sizeof rq, 0)) {
    return Failed(fn, "failed to get spoofguard setting", err, status);
  }
  const pfi_spoofguard_cfg& cfg = rq.cfg;
  switch (cfg.kind) {
    case kSgIPv4:
      PutRecord(body, 0, kMsgIPv4, cfg.addr, 4);
      break;
    case kSgIPv6:
      PutRecord(body, 0, kMsgIPv6, cfg.addr, 16);
      break;
    case kSgAddrSet: {
      char id[kLumoAddrSetIdLen];
      hxk_Strlcpy(id, reinterpret_cast<const char*>(cfg.addr), sizeof id);
      PutRecord(body, 0, kMsgAddrSet, id, sizeof id);
      break;
    }
    // Also taken when the engine leaves the kind at the 0 the request started with.
    default:
      printf("%s: invalid spoofguard ip type: %d\n", fn, int(cfg.kind));
      *status = kCmdBadState;
      return HXK_FAILURE;
  }
  // MAC, enabled bit and count are written only after the kind has been recognised, so an error
  // leaves the fixed part of the body unchanged.
  memcpy(b->mac, cfg.mac, sizeof b->mac);
  // Replaces bit 0 and keeps the caller's other bits.
  b->enabled = uint8_t((b->enabled & ~1u) | (cfg.flags & 1));
  b->count = 1;
  return HXK_OK;
}

// Expects the engine's answer in place behind the header. The count is tested first because the
// loop below trusts it as the number of entries present.
uint32_t CopyListOut(const char* fn, const pfioc_sg_addrs* rq, LumoSpoofGuardBody* b, void* body, uint32_t* status) {
  // More entries than the request had room for come back as a bare count.
  if (rq->count > kLumoSpoofGuardMaxAddrs) {
    printf("%s: %u spoofguard ips do not fit %u\n", fn, unsigned(rq->count), unsigned(kLumoSpoofGuardMaxAddrs));
    *status = kCmdBufferTooSmall;
    return HXK_FAILURE;
  }
  const auto* e = reinterpret_cast<const pfr_addr*>(rq + 1);
  for (uint32_t i = 0; i < rq->count; ++i) {
    if (e[i].pfra_af == PF_AF_INET) {
      PutRecord(body, i, kMsgIPv4, e[i].pfra_u.raw, 4);
    } else if (e[i].pfra_af == PF_AF_INET6) {
      PutRecord(body, i, kMsgIPv6, e[i].pfra_u.raw, 16);
    } else {
      // Records before this one are already in the body, but the count and the MAC are not yet
      // updated.
      printf("%s: invalid spoofguard ip type: %u\n", fn, unsigned(e[i].pfra_af));
      *status = kCmdBadState;
      return HXK_FAILURE;
    }
  }
  memcpy(b->mac, rq->mac, sizeof b->mac);
  b->count = rq->count;
  return HXK_OK;
}

uint32_t CheckList(pfi_kif* kif, LumoSpoofGuardBody* b, void* body, uint32_t* status) {
  static const char* const fn = "LUMOConversionCheckSpoofGuardNew";
  pfioc_sg_ctl ctl{};
  if (int err = pfioctl_buf(kif, DIOCGETSPOOFGUARDCTL, &ctl, sizeof ctl, 0)) {
    return Failed(fn, "failed to get spoofguard status", err, status);
  }
  // Written before the addresses are fetched, so the enabled bit can be new even if the command
  // fails later on.
  b->enabled = uint8_t((b->enabled & ~1u) | (ctl.enable & 1));
  // The number of addresses is not known beforehand, so there is room for the maximum.
  size_t size = sizeof(pfioc_sg_addrs) + kLumoSpoofGuardMaxAddrs * sizeof(pfr_addr);
  auto* rq = static_cast<pfioc_sg_addrs*>(malloc(size, M_TEMP, M_NOWAIT | M_ZERO));
  if (!rq) {
    printf("%s: No memory for retrieving spoofguard ip\n", fn);
    *status = kCmdOutOfMemory;
    return HXK_NO_MEMORY;
  }
  // On the way in the count is the room available; on the way back it is the number of entries the
  // engine has.
  rq->count = kLumoSpoofGuardMaxAddrs;
  rq->esize = sizeof(pfr_addr);
  uint32_t rc = HXK_OK;
  if (int err = pfioctl_buf(kif, DIOCGETSPOOFGUARDADDRS, rq, size, 0)) {
    rc = Failed(fn, "failed to get spoofguard setting", err, status);
  } else {
    rc = CopyListOut(fn, rq, b, body, status);
  }
  free(rq, M_TEMP);
  return rc;
}

}  // namespace

uint32_t LUMOConversionCreateSpoofGuard(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionCreateSpoofGuard";
  auto* b = static_cast<LumoSpoofGuardBody*>(body);
  // Asked once and kept, so that the limit below and the function finally called go by the same
  // form.
  bool list = ListForm(kif);
  // The classic form has its own limit of one entry, checked in CreateClassic.
  if (list && b->count > kLumoSpoofGuardMaxAddrs) {
    printf("%s: Too many ip addresses (max %u supported): %u\n", fn, unsigned(kLumoSpoofGuardMaxAddrs),
           unsigned(b->count));
    *status = kCmdInvalidArgument;
    return HXK_FAILURE;
  }
  // Every record the count announces must be in the body.
  if (b->count > 1 && LUMOCheckObjArraySize(len, sizeof *b, kAddrLen, b->count, status)) return HXK_FAILURE;
  TraceMac(kif, fn, b->mac);
  return list ? CreateList(kif, b, body, status) : CreateClassic(kif, b, body, status);
}

// The two forms fill the same body: the classic one returns exactly one record, the list form as
// many as are set.
uint32_t LUMOConversionCheckSpoofGuard(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  auto* b = static_cast<LumoSpoofGuardBody*>(body);
  return ListForm(kif) ? CheckList(kif, b, body, status) : CheckClassic(kif, b, body, status);
}

uint32_t LUMOConversionDeleteSpoofGuard(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  bool list = ListForm(kif);
  const char* fn = list ? "LUMOConversionDeleteSpoofGuardNew" : "LUMOConversionDeleteSpoofGuardClassic";
  if (LumoConversionTrace(kif)) printf("%s:\n", fn);
  // The body of this command starts with the MAC itself, not with the fixed part used by create
  // and check.
  const auto* mac = static_cast<const uint8_t*>(body);
  TraceMac(kif, fn, mac);
  int err;
  if (list) {
    // Enable stays 0 from the zeroed record, so the list form is deleted by switching it off. No
    // request is made to remove the addresses.
    pfioc_sg_ctl ctl{};
    memcpy(ctl.mac, mac, sizeof ctl.mac);
    err = pfioctl_buf(kif, DIOCSETSPOOFGUARDCTL, &ctl, sizeof ctl, kConfigMode);
  } else {
    ClassicRequest rq{};
    memcpy(rq.cfg.mac, mac, sizeof rq.cfg.mac);
    // The clear request takes the setting without the tail, unlike the set and check requests.
    err = pfioctl_buf(kif, DIOCCLRSPOOFGUARD, &rq, sizeof rq.cfg, kConfigMode);
  }
  uint32_t rc = HXK_OK;
  if (err) {
    *status = LumoEngineStatus(err, kCmdBadState);
    rc = HXK_FAILURE;
  }
  if (LumoConversionTrace(kif)) printf("%s: rc = %d\n", fn, int(rc));
  return rc;
}

uint32_t LUMOConversionGetSpoofGuardStat(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  // Seven 64-bit counters, 56 bytes, in both forms, so the caller need not know which one is in
  // use.
  constexpr size_t kCounters = 7 * sizeof(uint64_t);
  if (ListForm(kif)) {
    pfioc_sg_ctl ctl{};
    if (int err = pfioctl_buf(kif, DIOCGETSPOOFGUARDCTL, &ctl, sizeof ctl, 0)) {
      return Failed("LUMOConversionGetSpoofGuardStatNew", "failed to get spoofguard setting", err, status);
    }
    memcpy(body, ctl.counters, kCounters);
    return HXK_OK;
  }
  ClassicRequest rq{};
  if (int err = pfioctl_buf(kif, DIOCCHKSPOOFGUARD, &rq, sizeof rq, 0)) {
    return Failed("LUMOConversionGetSpoofGuardStatClassic", "failed to get spoofguard setting", err, status);
  }
  // In the classic form the counters are part of the setting record, so they are taken from there
  // instead of from a control record.
  memcpy(body, rq.cfg.rest, kCounters);
  return HXK_OK;
}

// ---- interface log name ----------------------------------------------------------------

uint32_t LUMOConversionSetKifInfo(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionSetKifInfo";
  *status = kCmdInvalidArgument;
  uint32_t type;
  memcpy(&type, body, sizeof type);
  // Type 1, an interface name, is the only kind accepted. The error status was stored at the
  // start, so the early returns need not set it; success replaces it at the end.
  if (type != 1) {
    printf("%s: unknown infotype: %d\n", fn, int(type));
    return HXK_FAILURE;
  }
  const char* name = static_cast<const char*>(body) + sizeof type;
  // The search is limited to the bytes after the type word, so the length and copy below work on a
  // name whose end lies inside the body.
  const char* end = static_cast<const char*>(memchr(name, '\0', len - sizeof type));
  if (!end) {
    printf("%s: interface name is not terminated\n", fn);
    return HXK_FAILURE;
  }
  size_t n = size_t(end - name);
  // Characters that fit beside the terminator.
  constexpr size_t kTag = sizeof kif->log_tag - 1;
  // Both branches write the tag in place, so the write lock keeps other holders of the lock from
  // seeing a half-written one.
  rw_wlock(&kif->lock);
  // Short names give the placeholder that registration also uses.
  if (n > kTag) {
    // Keeps the end of the name, terminator included. If the tag held 8 characters, a 12-character
    // name would be copied from index 4, 9 bytes in all. A name of exactly the tag's length counts
    // as short and gets the placeholder.
    memcpy(kif->log_tag, name + n - kTag, kTag + 1);
  } else {
    memset(kif->log_tag, 'X', kTag);
    kif->log_tag[kTag] = '\0';
  }
  rw_wunlock(&kif->lock);
  *status = kCmdOk;
  return HXK_OK;
}

}  // namespace lumo
