// The device "quillan": the management tools' one ioctl per call. The
// dispatcher copies the request in and the reply out; each handler gets
// kernel buffers only, with the reply zeroed and its length to fill in.
//
// Argument record (24 bytes): u32 request length (at most 1 MiB) | u32 reply
// capacity (at most 16 MiB; on return the reply's length, or the length
// needed after HXK_LIMIT_EXCEEDED) | u64 request address | u64 reply address.
#include <algorithm>
#include <cstdio>

#include "hxk/chardev.h"
#include "quillan_int.h"
#include "quillan_lb.h"

namespace ozn::quillan {
namespace {

// Upper bounds for the two buffer lengths in the argument record. CharDevIoctl tests them before
// it allocates, so one call can pin at most 1 MiB of request and 16 MiB of reply in the kernel.
constexpr uint32_t kMaxIn = 0x100000u, kMaxOut = 0x1000000u;
// These two commands bypass Lookup: CharDevIoctl sends them to the NS functions together with the
// open file's own state byte.
constexpr uint32_t kNsQuery = QUILLAN_NS_QUERY, kNsSet = QUILLAN_NS_SET;
// MigratePort takes this value in place of a core number to mean "unpin". It must never reach a
// shift of the core mask.
constexpr uint32_t kNoCore = 0xFFFFFFFFu;

// User space lays this record out, so field order and widths are fixed. CharDevIoctl reads it
// whole but writes back only dataOutLen, at offset 4.
struct __attribute__((packed)) IoctlData {
  uint32_t dataInLen;
  uint32_t dataOutLen;
  uint64_t dataInPtr;
  uint64_t dataOutPtr;
};
static_assert(sizeof(IoctlData) == 24);

// Null whenever no device is registered; Quillan_CharDevCleanup relies on that to do nothing after
// a failed init.
hxk_CharDev gDev = nullptr;
// The per-open byte of the device that holds the single NS instance.

using Handler = HXK_ReturnStatus (*)(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen);

// Copies instead of casting because request fields carry no alignment guarantee. The caller must
// have checked that four bytes are there.
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// The type of the argument decides how many bytes are written, so a change of a field's type or a
// dropped cast shifts the reply's layout. The copy also serves unaligned places, such as the
// fields of the 90-byte port entries.
template <typename T>
void Put(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
// Bit i of a mask spread over 64-bit words: i = 70 is bit 6 of word 1.
bool IsBit(const uint64_t* mask, uint32_t i) { return (mask[i / 64] >> (i % 64)) & 1u; }

// Names arrive as 1 to 128 bytes, terminated or not; matched whole.
HXK_ReturnStatus RefByName(const uint8_t* in, uint32_t inLen, QuillanSwitch** sw) {
  // One byte longer than the longest name and zeroed, so a name that fills all 128 bytes still
  // ends in a null. The copy relies on NameOK having bounded inLen. On success the caller owns a
  // reference and must drop it with Quillan_SWDeref.
  char name[129] = {};
  std::memcpy(name, in, inLen);
  return Quillan_FindByNameAndRefSW(name, 128, sw);
}
// The null test matters because the dispatcher passes a null request when its length is zero. The
// upper bound of 128 is what keeps RefByName's copy inside its buffer.
bool NameOK(const uint8_t* in, uint32_t inLen, uint32_t outLen, uint32_t minOut) {
  if (in != nullptr && inLen >= 1 && inLen <= 128 && outLen >= minOut) return true;
  QLOG("Bad Parameters - input len:%d output len:%d\n", static_cast<int>(inLen), static_cast<int>(outLen));
  return false;
}

// Reply: u32 count, u32 total length, then 160 bytes a switch. The table lock is held from the
// count to the last entry, so the size computed from n still fits what the loop writes.
HXK_ReturnStatus ListSwitches(const uint8_t*, uint32_t, uint8_t* out, uint32_t* outLen) {
  uint32_t n = 0;
  QuillanSwitch* const* table = Quillan_LockSwitchTable(&n);
  // With two switches this is 8 + 320 = 328 bytes. A caller can ask with a small buffer, read the
  // needed length from the record and call again; the number of switches may have grown in
  // between.
  uint32_t need = 8 + 160 * n;
  if (*outLen == 0 || *outLen < need) {
    Quillan_UnlockSwitchTable();
    *outLen = need;
    return HXK_LIMIT_EXCEEDED;
  }
  uint32_t k = 0;
  // The table can have holes, so i walks the slots while k counts the entries written; the loop
  // ends early once n have been found.
  for (uint32_t i = 0; i < QUILLAN_MAX_SWITCHES && k < n; ++i) {
    QuillanSwitch* sw = table[i];
    if (sw == nullptr) continue;
    uint8_t* e = out + 8 + 160 * k++;
    // Taken inside the table lock, one switch at a time, so that the fields of an entry belong
    // together. Code that takes both locks has to keep this order.
    hxk_SpinlockLock(sw->lock);
    std::memcpy(e, sw->name, 128);
    Put(e + 128, sw->swID);
    Put(e + 132, sw->maxPorts);
    Put(e + 136, std::min<uint32_t>(sw->numActivePorts, sw->numAttachedPorts));
    Put(e + 140, sw->numAttachedPorts);
    Put(e + 144, sw->mtu);
    Put(e + 148, static_cast<uint32_t>(sw->numFastpaths));
    Put(e + 152, sw->fastpathMask);
    hxk_SpinlockUnlock(sw->lock);
  }
  Quillan_UnlockSwitchTable();
  Put(out, n);
  Put(out + 4, need);
  *outLen = need;
  return HXK_OK;
}

// Low bytes of the cores serving each queue, at most 32.
void QueueCores(const rte_port_qlm& q, uint8_t* at) {
  // The reply reserves 32 bytes for each direction, so further queues are left out here although
  // the count byte beside them comes from the full number.
  for (uint32_t i = 0; i < std::min<uint32_t>(q.n, 32); ++i) at[i] = static_cast<uint8_t>(q.lcore[i]);
}

// Reply: a 12-byte header {switch id, port count, total length}, then 90 bytes for each active
// port. The switch stays locked throughout, so the ports counted first are the ports written
// afterwards.
HXK_ReturnStatus ListPorts(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  if (in == nullptr || inLen < 4) return HXK_BAD_PARAM;
  QuillanSwitch* sw;
  if (Quillan_FindByIDAndLockSW(U32(in), &sw) != HXK_OK) return HXK_BAD_PARAM;
  uint32_t n = 0;
  for (uint32_t p = 0; p < QUILLAN_MAX_PORTS; ++p) n += IsBit(sw->activePortMask, p);
  // Two active ports need 12 + 180 = 192 bytes.
  uint32_t need = 12 + 90 * n;
  if (*outLen < need) {
    Quillan_UnlockSW(sw);
    *outLen = need;
    return HXK_LIMIT_EXCEEDED;
  }
  Put(out, sw->swID);
  Put(out + 4, n);
  Put(out + 8, need);
  uint8_t* e = out + 12;
  for (uint32_t p = 0; p < QUILLAN_MAX_PORTS; ++p) {
    if (!IsBit(sw->activePortMask, p)) continue;
    QuillanPort* port = &sw->ports[p];
    // Zeroed first: a port without a reader or writer then reports no queues, and QueueCores
    // copies nothing for it.
    rte_port_qlm tx{}, rx{};
    if (port->writer && port->writerOps) port->writerOps->f_qlm_get(port->writer, &tx);
    if (port->reader && port->readerOps) port->readerOps->f_qlm_get(port->reader, &rx);
    Put(e, port->portID);
    Put(e + 4, p);
    e[8] = static_cast<uint8_t>(tx.n);
    e[9] = static_cast<uint8_t>(rx.n);
    std::memcpy(e + 10, port->staticMac, 6);
    Put(e + 18, port->kind);
    // The transmit cores fill bytes 26 to 57 of the entry and the receive cores 58 to 89, which
    // ends it exactly at 90.
    QueueCores(tx, e + 26);
    QueueCores(rx, e + 58);
    e += 90;
  }
  Quillan_UnlockSW(sw);
  *outLen = need;
  return HXK_OK;
}

// The switch and port of a {u32 switch id, u32 port index} request, locked.
HXK_ReturnStatus LockPort(const uint8_t* in, uint32_t inLen, QuillanSwitch** sw, QuillanPort** port) {
  // The port index is checked before the switch is looked up, so a failure returns with nothing
  // locked. After HXK_OK the caller must call Quillan_UnlockSW on each of its paths.
  if (in == nullptr || inLen < 8 || U32(in + 4) >= QUILLAN_MAX_PORTS) return HXK_BAD_PARAM;
  if (Quillan_FindByIDAndLockSW(U32(in), sw) != HXK_OK) return HXK_BAD_PARAM;
  *port = &(*sw)->ports[U32(in + 4)];
  return HXK_OK;
}
// An enabled port counts as attached too; comparing with PORT_ATTACHED alone would refuse the
// ports that carry traffic.
bool Attached(const QuillanPort* p) { return p->state == PORT_ATTACHED || p->state == PORT_ENABLED; }

// Sums what the port has saved with what its running paths hold now. With kSlowOnly the fast
// path's share is left out of both parts.
template <bool kSlowOnly>
HXK_ReturnStatus PortStats(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  if (in == nullptr || inLen < 8) return HXK_BAD_PARAM;
  // Decided before the switch is looked up, so a caller can learn the size even with an id that
  // does not exist.
  if (*outLen < sizeof(QuillanPortStats)) {
    *outLen = sizeof(QuillanPortStats);
    return HXK_LIMIT_EXCEEDED;
  }
  QuillanSwitch* sw;
  QuillanPort* port;
  if (LockPort(in, inLen, &sw, &port) != HXK_OK) {
    *outLen = 0;
    return HXK_BAD_PARAM;
  }
  if (!Attached(port)) {
    Quillan_UnlockSW(sw);
    *outLen = 0;
    return HXK_BAD_PARAM;
  }
  // The saved counters are the starting point and need no running port. Live ones are added only
  // in the enabled state, under the same lock, so the state cannot change between the two steps.
  QuillanPortStats s = port->savedSlow;
  if (!kSlowOnly) Quillan_AddTwoPortStats(&s, &port->savedFast);
  if (port->state == PORT_ENABLED)
    Quillan_GetAllFastAndSlowpathPortStats(sw, port->index, kSlowOnly ? nullptr : &s, &s);
  Quillan_UnlockSW(sw);
  std::memcpy(out, &s, sizeof s);
  *outLen = sizeof s;
  return HXK_OK;
}

// Request: u32 switch id, u32 most records wanted, u32 clear flag, and at byte 16 a 64-bit mask of
// cores. The reply has an 8-byte header and 48 bytes for each core reported, in rising core order.
HXK_ReturnStatus FlowStats(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  if (in == nullptr || inLen < 24 || U32(in) >= QUILLAN_MAX_SWITCHES) return HXK_BAD_PARAM;
  uint32_t max = U32(in + 4);
  uint8_t clear = U32(in + 8) != 0;
  uint64_t mask;
  std::memcpy(&mask, in + 16, 8);
  // Computed in 64 bits because max comes from the caller: 0x10000000 records would be 0x300000000
  // bytes, whose low 32 bits are zero, and the size test would pass with room for none. The
  // largest max accepted is 349525.
  uint64_t need = 8 + 48ull * max;
  // A size no reply buffer may have is no size to ask the caller for.
  if (need > kMaxOut) return HXK_BAD_PARAM;
  if (*outLen < need) {
    *outLen = static_cast<uint32_t>(need);
    return HXK_LIMIT_EXCEEDED;
  }
  QuillanSwitch* sw;
  HXK_ReturnStatus st = Quillan_FindByIDAndRefSW(U32(in), &sw);
  if (st != HXK_OK) return st;
  uint32_t n = 0;
  // Stops at max even if the mask names more cores, which keeps the writes within the size checked
  // above.
  for (uint32_t core = 0; core < QUILLAN_MAX_FASTPATHS && n < max; ++core) {
    if (!(mask & (1ull << core))) continue;
    QuillanFlowStats fs;
    if ((st = Quillan_FastpathFlowStats(sw, core, &fs, clear)) != HXK_OK) break;
    std::memcpy(out + 8 + 48 * n++, &fs, sizeof fs);
  }
  Quillan_SWDeref(sw);
  if (st != HXK_OK) return st;
  // The header and the length use the number actually written, which is smaller than max when the
  // mask selects fewer cores.
  Put(out, n);
  Put(out + 4, 8 + 48 * n);
  *outLen = 8 + 48 * n;
  return HXK_OK;
}

// The walk itself is in Quillan_FastpathFlowTableDump, which gets the reply buffer and its
// capacity and takes the switch by id; no lock or reference is held here.
HXK_ReturnStatus DumpFlowTable(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  if (in == nullptr || inLen < 16 || U32(in) >= QUILLAN_MAX_SWITCHES || U32(in + 4) >= QUILLAN_MAX_FASTPATHS ||
      *outLen < 20)
    return HXK_BAD_PARAM;
  // Bytes 4 to 11 of the request are placed at the head of the reply before the call, so the dump
  // finds them in the buffer it is given. The minimum of 20 bytes leaves room for them.
  std::memcpy(out, in + 4, 8);
  return Quillan_FastpathFlowTableDump(U32(in), out, outLen, static_cast<int8_t>(in[12]) != 0);
}

// Fixed reply of 248 bytes. Only some offsets are written; the others stay zero because the
// dispatcher cleared the buffer.
HXK_ReturnStatus PortConf(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  if (in == nullptr || inLen < 8 || U32(in + 4) >= QUILLAN_MAX_PORTS) return HXK_BAD_PARAM;
  if (*outLen < 248) {
    *outLen = 248;
    return HXK_LIMIT_EXCEEDED;
  }
  QuillanSwitch* sw;
  QuillanPort* port;
  if (LockPort(in, inLen, &sw, &port) != HXK_OK) return HXK_BAD_PARAM;
  if (!Attached(port)) {
    Quillan_UnlockSW(sw);
    return HXK_BAD_PARAM;
  }
  Put(out, port->portID);
  // The ids are echoed in the opposite order to the request: the port index goes to byte 4 and the
  // switch id to byte 8.
  std::memcpy(out + 4, in + 4, 4);
  std::memcpy(out + 8, in, 4);
  Put(out + 12, 248u);
  const uint8_t* mac = port->staticMac;
  // The low bit of the first byte marks a group address, and all zeros means no address was set.
  // In either case the flag at byte 20 is 0 and bytes 32 to 37 stay zero.
  bool unicast = !(mac[0] & 1u) && std::any_of(mac, mac + 6, [](uint8_t b) { return b != 0; });
  Put(out + 20, static_cast<uint32_t>(unicast));
  if (unicast) std::memcpy(out + 32, mac, 6);
  Put(out + 38, port->untaggedVlan);
  Put(out + 44, port->vni);
  Put(out + 244, port->ipfixRate);
  Quillan_UnlockSW(sw);
  *outLen = 248;
  return HXK_OK;
}

// Reply: u8 mode, u8 number of slots listed, then u16 slots. The minimum of 18 bytes is 2 plus
// eight slots, the most that can be written.
HXK_ReturnStatus PortTxUplink(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  if (in == nullptr || inLen < 8) return HXK_BAD_PARAM;
  if (*outLen < 18) {
    *outLen = 18;
    return HXK_LIMIT_EXCEEDED;
  }
  QuillanSwitch* sw;
  QuillanPort* port;
  if (LockPort(in, inLen, &sw, &port) != HXK_OK) return HXK_BAD_PARAM;
  HXK_ReturnStatus st = HXK_OK;
  // An uplink is refused first, whatever its state, and only then a free port. Both leave through
  // the common unlock below.
  if (port->kind == QUILLAN_PORT_UPLINK) {
    st = HXK_NOT_SUPPORTED;
  } else if (port->state == PORT_FREE) {
    st = HXK_NOT_READY;
  } else {
    QuillanTxUplinks t;
    std::memcpy(&t, sw->portTxUplinks[port->index], sizeof t);
    // Clamped so that a larger stored count cannot carry the loop past the 18 bytes checked above.
    uint32_t count = std::min<uint32_t>(t.count, 8);
    uint32_t listed = 0;
    // Mode 1 lists its slot only when there is exactly one; modes 2 to 4 list all; other modes
    // list none. The reply length still follows count, so mode 1 with a count of 3 returns 8
    // bytes: a listed number of 0 and three zero slots.
    if (t.mode == 1 && count == 1)
      listed = 1;
    else if (t.mode >= 2 && t.mode <= 4)
      listed = count;
    out[0] = static_cast<uint8_t>(t.mode);
    out[1] = static_cast<uint8_t>(listed);
    for (uint32_t i = 0; i < listed; ++i) Put(out + 2 + 2 * i, static_cast<uint16_t>(t.uplinkSlots[i]));
    *outLen = 2 + 2 * count;
  }
  Quillan_UnlockSW(sw);
  return st;
}

// Uplinks only, and only through a driver that offers the statistics; no
// uplink here has such a driver.
template <uint32_t kMinIn, uint32_t kMinOut>
HXK_ReturnStatus UplinkStats(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t* outLen) {
  // The request is still checked in full, so a bad id or a short buffer gives HXK_BAD_PARAM and
  // only a well-formed request learns that the operation is not supported.
  if (in == nullptr || inLen < kMinIn || *outLen < kMinOut) return HXK_BAD_PARAM;
  QuillanSwitch* sw;
  QuillanPort* port;
  if (LockPort(in, inLen, &sw, &port) != HXK_OK) return HXK_BAD_PARAM;
  Quillan_UnlockSW(sw);
  return HXK_NOT_SUPPORTED;
}

HXK_ReturnStatus GetPanicOnTxHang(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  if (in == nullptr || inLen < 4 || *outLen < 4) return HXK_BAD_PARAM;
  QuillanSwitch* sw;
  if (Quillan_FindByIDAndLockSW(U32(in), &sw) != HXK_OK) return HXK_BAD_PARAM;
  // Bit 2 is the one SetFlag<2> writes; the two must stay in step.
  Put(out, static_cast<uint32_t>((sw->flags >> 2) & 1u));
  Quillan_UnlockSW(sw);
  *outLen = 4;
  return HXK_OK;
}

// The report waits for the filters' pass, so the switch is held by a
// reference rather than its locks.
HXK_ReturnStatus RxFilterInfo(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  // The port index is checked here because no LockPort call does it on this path.
  if (in == nullptr || inLen < 8 || U32(in + 4) >= QUILLAN_MAX_PORTS) return HXK_BAD_PARAM;
  QuillanSwitch* sw;
  if (Quillan_FindByIDAndRefSW(U32(in), &sw) != HXK_OK) return HXK_BAD_PARAM;
  HXK_ReturnStatus st = Quillan_TesQGetRxFilterInfo(sw, U32(in + 4), out, outLen);
  Quillan_SWDeref(sw);
  return st;
}

// Gives a known command number its own answer; a number Lookup does not know ends in HXK_BAD_PARAM
// instead.
HXK_ReturnStatus NotSupported(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return HXK_NOT_SUPPORTED; }

// Reply: u32 count, then 36 bytes a device {name in 32, u32 node}; left as
// it is when the devices do not fit.
HXK_ReturnStatus ListDevAffinity(const uint8_t*, uint32_t, uint8_t* out, uint32_t* outLen) {
  // The capacity is passed in whole entries: a 100-byte buffer leaves 96 after the count, which is
  // room for two entries of 36.
  if (*outLen < 4) return HXK_BAD_PARAM;
  // A marker no real count reaches. If it is still there after the call, no count was given and
  // the reply's first word is left alone.
  uint32_t count = ~0u;
  HXK_ReturnStatus st = Quillan_ListDevAffinity((*outLen - 4) / 36, out + 4, &count);
  if (count != ~0u) Put(out, count);
  return st;
}

// Request: device name in 32 bytes (terminated or not), u32 node at 32.
HXK_ReturnStatus SetDevAffinity(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t* outLen) {
  if (in == nullptr || inLen < 36) return HXK_BAD_PARAM;
  // The extra zero byte terminates a name that uses all 32.
  char name[33] = {};
  std::memcpy(name, in, 32);
  *outLen = 0;
  return Quillan_SetDevNUMAID(name, U32(in + 32));
}

// The reply length is left at the buffer's capacity, so a larger buffer comes back with zeros
// after the weights.
HXK_ReturnStatus GetLBWeight(const uint8_t*, uint32_t, uint8_t* out, uint32_t* outLen) {
  if (*outLen < sizeof(QuillanLBWeights)) return HXK_BAD_PARAM;
  QuillanLBWeights w;
  Quillan_GetLBWeight(&w);
  std::memcpy(out, &w, sizeof w);
  return HXK_OK;
}

HXK_ReturnStatus SetLBWeight(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t* outLen) {
  if (in == nullptr || inLen < sizeof(QuillanLBWeights)) return HXK_BAD_PARAM;
  QuillanLBWeights w;
  std::memcpy(&w, in, sizeof w);
  Quillan_SetLBWeight(&w);
  *outLen = 0;
  return HXK_OK;
}

HXK_ReturnStatus ResetLBWeight(const uint8_t*, uint32_t, uint8_t*, uint32_t* outLen) {
  Quillan_ResetLBWeight();
  *outLen = 0;
  return HXK_OK;
}

// Both dumps share the lookup and differ in size rules: the topology dump needs at least 8 bytes
// and is handed outLen, while the port statistics need kLBPortStatsDumpLen up front because that
// call gets no capacity.
template <bool kTopo>
HXK_ReturnStatus DumpLB(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  if (in == nullptr || inLen < 4 || *outLen < (kTopo ? 8u : kLBPortStatsDumpLen)) {
    if (kTopo) QLOG("Invalid parameter\n");
    return HXK_BAD_PARAM;
  }
  QuillanSwitch* sw;
  HXK_ReturnStatus st = Quillan_FindByIDAndRefSW(U32(in), &sw);
  if (st != HXK_OK) {
    QLOG("Failed to get switch instance %u: %#x\n", U32(in), st);
    return st;
  }
  // A switch can exist without a balancer, so this is tested before either dump uses it. The
  // reference keeps the switch for the length of the dump, and it is dropped on both outcomes.
  if (sw->lb == nullptr)
    st = HXK_NOT_READY;
  else
    st = kTopo ? Quillan_LBDumpTopoSnap(sw, out, outLen) : Quillan_LBDumpPortStats(sw->lb, out);
  Quillan_SWDeref(sw);
  return st;
}

HXK_ReturnStatus NumaTeam(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  if (!NameOK(in, inLen, *outLen, 8)) return HXK_BAD_PARAM;
  QuillanSwitch* sw;
  HXK_ReturnStatus st = RefByName(in, inLen, &sw);
  if (st != HXK_OK) return st;
  Put(out, sw->swID);
  // The sense is inverted: the byte is 1 when useTeaming is zero. Bytes 5 to 7 stay zero from the
  // cleared buffer.
  out[4] = sw->useTeaming == 0;
  Quillan_SWDeref(sw);
  *outLen = 8;
  return HXK_OK;
}

HXK_ReturnStatus BurstSize(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  if (!NameOK(in, inLen, *outLen, 4)) return HXK_BAD_PARAM;
  QuillanSwitch* sw;
  HXK_ReturnStatus st = RefByName(in, inLen, &sw);
  if (st != HXK_OK) return st;
  // An atomic load, so the reference is enough and the switch's lock is not taken.
  Put(out, sw->burstSize.load());
  Quillan_SWDeref(sw);
  return HXK_OK;
}

HXK_ReturnStatus GetFlowTimeout(const uint8_t*, uint32_t, uint8_t* out, uint32_t* outLen) {
  if (*outLen < 4) {
    QLOG("Bad Parameters - output len:%d\n", static_cast<int>(*outLen));
    return HXK_BAD_PARAM;
  }
  // The value is one global shared by all switches, which is why the request names none.
  Put(out, quillanFlowTimeoutCount);
  *outLen = 4;
  return HXK_OK;
}

HXK_ReturnStatus LcoreBitmap(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  if (in == nullptr || inLen < 4 || *outLen < 8) {
    QLOG("Invalid Parameter\n");
    return HXK_BAD_PARAM;
  }
  QuillanSwitch* sw;
  HXK_ReturnStatus st = Quillan_FindByIDAndRefSW(U32(in), &sw);
  if (st != HXK_OK) return st;
  // The reference keeps the switch in existence; the lock is needed only for the read of the mask
  // and is released before the reference is dropped.
  hxk_SpinlockLock(sw->lock);
  Put(out, sw->fastpathMask);
  hxk_SpinlockUnlock(sw->lock);
  Quillan_SWDeref(sw);
  return HXK_OK;
}

// Pins queue 0 of one side of a port to a core, out of the load balancer's
// reach; unpinning hands the side back to the balancer where it is.
HXK_ReturnStatus MigratePort(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*) {
  if (in == nullptr || inLen < 20) return HXK_BAD_PARAM;
  // The side is chosen by dir: 1 is the writer (transmit), 0 the reader (receive).
  uint32_t swID = U32(in), slot = U32(in + 4), core = U32(in + 12), dir = U32(in + 16);
  if (swID >= QUILLAN_MAX_SWITCHES || slot >= QUILLAN_MAX_PORTS || U32(in + 8) >= QUILLAN_MAX_FASTPATHS ||
      (core >= QUILLAN_MAX_FASTPATHS && core != kNoCore) || dir > 1)
    return HXK_BAD_PARAM;
  QuillanSwitch* sw;
  HXK_ReturnStatus st = Quillan_FindByIDAndRefSW(swID, &sw);
  if (st != HXK_OK) return st;
  QuillanPort* port = &sw->ports[slot];
  // State, kind and mask are read together under the lock and judged after it is released. They
  // may be out of date by the time the port is moved, hence the second test of the state further
  // down.
  hxk_SpinlockLock(sw->lock);
  uint32_t state = port->state, kind = port->kind;
  uint64_t mask = sw->fastpathMask;
  hxk_SpinlockUnlock(sw->lock);
  if (state != PORT_ENABLED)
    st = HXK_NOT_READY;
  else if (core != kNoCore && !(mask & (1ull << core)))
    st = HXK_BAD_PARAM;
  else if (kind == QUILLAN_PORT_UPLINK)
    st = HXK_NOT_SUPPORTED;
  // Unpinning ends here: policy 0 replaces kLBByUser and the queue is not moved.
  if (st == HXK_OK && core == kNoCore) (void)Quillan_SetLBPolicyOnPort(sw, slot, dir, 0);
  if (st != HXK_OK || core == kNoCore) {
    Quillan_SWDeref(sw);
    return st;
  }
  (void)Quillan_SetLBPolicyOnPort(sw, slot, dir, kLBByUser);
  // Only the transmit side needs this bracket. Once the start has succeeded,
  // Quillan_PortMigrateEnd has to follow on every path, so later code must not return early.
  if (dir == 1 && (st = Quillan_PortMigrateStart(sw)) != HXK_OK) {
    Quillan_SWDeref(sw);
    return st;
  }
  Quillan_FastpathWriteLock();
  QuillanFastpath* fp = Quillan_FastpathOf(sw, core);
  // Checked again under the write lock, because the port may have been disabled or the core's
  // fastpath may have gone since the first look. Without it the reader or writer could be used
  // after the port stopped.
  if (fp == nullptr || port->state != PORT_ENABLED) {
    st = HXK_NOT_READY;
  } else if (dir == 1) {
    port->writerOps->f_migrate_set(port->writer, fp, 0, core);
  } else {
    port->readerOps->f_migrate_set(port->reader, fp, 0, core);
  }
  Quillan_FastpathWriteUnlock();
  // Runs whether or not the queue was moved, and after the write lock is released, mirroring the
  // order in which the two were taken.
  if (dir == 1) Quillan_PortMigrateEnd(sw);
  Quillan_SWDeref(sw);
  return st;
}

// Only marks the request; the reset itself is not done in this call. It applies to attached or
// enabled uplinks, and a second request while the first is still marked gets HXK_BUSY.
HXK_ReturnStatus ResetPort(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t* outLen) {
  QuillanSwitch* sw;
  QuillanPort* port;
  if (LockPort(in, inLen, &sw, &port) != HXK_OK) return HXK_BAD_PARAM;
  HXK_ReturnStatus st = HXK_OK;
  if (port->kind != QUILLAN_PORT_UPLINK || !Attached(port))
    st = HXK_NOT_SUPPORTED;
  else if (port->resetRequested)
    st = HXK_BUSY;
  else
    port->resetRequested = 1;
  Quillan_UnlockSW(sw);
  if (st == HXK_OK) *outLen = 0;
  return st;
}

HXK_ReturnStatus ClearFlowTable(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t* outLen) {
  if (in == nullptr || inLen < 4) return HXK_BAD_PARAM;
  QuillanSwitch* sw;
  if (Quillan_FindByIDAndLockSW(U32(in), &sw) != HXK_OK) return HXK_BAD_PARAM;
  // QUILLAN_MAX_PORTS is one past the last valid index, so the call names no single port. No flow
  // entry is removed by this handler itself.
  Quillan_BumpGen(sw, QUILLAN_MAX_PORTS, true);
  Quillan_UnlockSW(sw);
  *outLen = 0;
  return HXK_OK;
}

template <uint8_t kBit>
HXK_ReturnStatus SetFlag(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t* outLen) {
  if (in == nullptr || inLen < 8) return HXK_BAD_PARAM;
  QuillanSwitch* sw;
  if (Quillan_FindByIDAndLockSW(U32(in), &sw) != HXK_OK) return HXK_BAD_PARAM;
  // The old value is read before the flag is written, since only a real change of bit 0 calls for
  // new generations. Setting it to what it already is leaves the flows alone.
  bool on = U32(in + 4) != 0, was = (sw->flags >> kBit) & 1u;
  // Flows were built with the cache in its old state.
  if (kBit == 0 && on != was) Quillan_BumpGen(sw, QUILLAN_MAX_PORTS, true);
  // Changes one bit and keeps the rest: with flags 0b101, switching bit 2 off gives 0b001. The
  // switch's lock covers the read and the write, so two callers cannot lose each other's bit.
  sw->flags = static_cast<uint8_t>(on ? sw->flags | (1u << kBit) : sw->flags & ~(1u << kBit));
  Quillan_UnlockSW(sw);
  *outLen = 0;
  return HXK_OK;
}

HXK_ReturnStatus SetFlowTimeout(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t* outLen) {
  // Zero is refused and the old count stays in force.
  if (in == nullptr || inLen < 4 || U32(in) == 0) return HXK_BAD_PARAM;
  quillanFlowTimeoutCount = U32(in);
  *outLen = 0;
  return HXK_OK;
}

HXK_ReturnStatus InitMbufFastslabs(const uint8_t*, uint32_t, uint8_t*, uint32_t* outLen) {
  HXK_ReturnStatus st = Quillan_AllocateMbufMem();
  *outLen = 0;
  // Memory that is already there counts as success, so the tool may repeat the command freely.
  return st == HXK_EXISTS ? static_cast<HXK_ReturnStatus>(HXK_OK) : st;
}

// Maps a command number to its handler; null means the number is unknown. CopyFailed treats
// numbers above 0xEDED1FFF as commands that change something, so a new setter belongs in the
// 0xEDED2xxx range.
Handler Lookup(uint32_t cmd) {
  switch (cmd) {
    case 0xEDED1001u: return ListSwitches;
    case 0xEDED1002u: return ListPorts;
    case 0xEDED1003u: return PortStats<false>;
    case 0xEDED1004u: return PortStats<true>;
    case 0xEDED1008u: return FlowStats;
    case 0xEDED1009u: return DumpFlowTable;
    case 0xEDED100Au: return PortConf;
    case 0xEDED100Bu: return PortTxUplink;
    case 0xEDED100Du: return UplinkStats<8, 192>;
    case 0xEDED100Eu: return UplinkStats<8, 4>;
    case 0xEDED100Fu: return UplinkStats<8, 1>;
    case 0xEDED1010u: return UplinkStats<12, 192>;
    case 0xEDED1011u: return GetPanicOnTxHang;
    case 0xEDED1012u: return RxFilterInfo;
    case 0xEDED1017u: return NumaTeam;
    case 0xEDED1018u: return BurstSize;
    case 0xEDED101Du: return GetFlowTimeout;
    case 0xEDED101Eu: return LcoreBitmap;
    case 0xEDED2001u: return MigratePort;
    case 0xEDED2004u: return ResetPort;
    case 0xEDED200Au: return ClearFlowTable;
    case 0xEDED200Bu: return SetFlag<0>;
    case 0xEDED200Cu: return SetFlag<2>;
    case 0xEDED2011u: return SetFlowTimeout;
    case 0xEDED2012u: return InitMbufFastslabs;
    case 0xEDED1014u: return GetLBWeight;
    case 0xEDED1015u: return DumpLB<true>;
    case 0xEDED1019u: return DumpLB<false>;
    case 0xEDED200Eu: return SetLBWeight;
    case 0xEDED200Fu: return ResetLBWeight;
    case 0xEDED1013u: return ListDevAffinity;
    case 0xEDED200Du: return SetDevAffinity;
    // Not kept on this host: per-queue distribution; 0xEDED2003 is retired.
    case 0xEDED1005u: case 0xEDED1016u: case 0xEDED2003u:
      return NotSupported;
    default:
      return nullptr;
  }
}

// Each open gets its own state byte, kept in file->priv, so the NS instance follows the file
// handle and not the process. CharDevClose frees it.
HXK_ReturnStatus CharDevOpen(hxk_CharDevFile* file) {
  auto* state = static_cast<uint8_t*>(Quillan_HeapAlign(1, 8));
  if (state == nullptr) return HXK_NO_MEMORY;
  *state = 0;
  file->priv = reinterpret_cast<uint64_t>(state);
  return HXK_OK;
}

HXK_ReturnStatus CharDevClose(hxk_CharDevFile* file) {
  auto* state = reinterpret_cast<uint8_t*>(file->priv);
  if (state == nullptr) return HXK_OK;
  // The instance is released before its byte is freed, since the cleanup reads that byte. Clearing
  // priv afterwards makes a repeated close harmless.
  Quillan_NsCleanupInstance(state);
  Quillan_HeapFree(state);
  file->priv = 0;
  return HXK_OK;
}

HXK_ReturnStatus CharDevPoll(hxk_CharDevFile*, uint32_t* events) {
  *events = 1;
  return HXK_OK;
}

// For a set command the handler has already done its work when the copy fails, so the log says so;
// the caller sees an error although the change is in place.
void CopyFailed(const char* what, uint32_t cmd, HXK_ReturnStatus st) {
  QAlert("%s, status (%#x): %s\n", what, st, QSTATUS(st));
  if (cmd > 0xEDED1FFFu) QAlert("However the set command itself is successful\n");
}

// Runs one command: read the record, copy the request in, call the handler, copy the reply out,
// and correct the record's length. Request and reply are null when their length is zero, so
// handlers must test them or the length before use.
HXK_ReturnStatus CharDevIoctl(hxk_CharDevFile* file, uint32_t cmd, uint64_t userArg, int32_t* result) {
  if (result) *result = 0;
  // The upper 16 bits identify this device's commands; the test comes before any user memory is
  // read.
  if ((cmd >> 16) != 0xEDEDu) {
    QAlert("Not a valid QUILLAN command\n");
    return HXK_BAD_PARAM;
  }
  IoctlData d;
  HXK_ReturnStatus st = hxk_CopyFromUser(&d, userArg, sizeof d);
  if (st != HXK_OK) {
    QAlert("Failed to copy user data to kernel, cmd: %x, status(%#x):%s\n", cmd, st, QSTATUS(st));
    return st;
  }
  if (d.dataInLen > kMaxIn || d.dataOutLen > kMaxOut) return HXK_BAD_PARAM;
  uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  if (d.dataInLen != 0) {
    if (d.dataInPtr == 0) return HXK_BAD_PARAM;
    if ((in = static_cast<uint8_t*>(Quillan_HeapAlign(d.dataInLen, 64))) == nullptr) return HXK_NO_MEMORY;
    if ((st = hxk_CopyFromUser(in, d.dataInPtr, d.dataInLen)) != HXK_OK) {
      Quillan_HeapFree(in);
      QAlert("Failed to copy input data to kernel, cmd: %x, status(%#x):%s\n", cmd, st, QSTATUS(st));
      return st;
    }
  }
  // From here on every exit goes through this, so both buffers are freed whatever the outcome. The
  // earlier returns free the request themselves or have nothing to free.
  auto done = [&](HXK_ReturnStatus s) {
    if (in) Quillan_HeapFree(in);
    if (out) Quillan_HeapFree(out);
    return s;
  };
  if (d.dataOutLen != 0) {
    if (d.dataOutPtr == 0) return done(HXK_BAD_PARAM);
    if ((out = static_cast<uint8_t*>(Quillan_HeapAlign(d.dataOutLen, 64))) == nullptr) return done(HXK_NO_MEMORY);
    // Handlers write only some of the bytes and may report a length that covers the gaps; without
    // this, old heap contents would be copied to user space.
    std::memset(out, 0, d.dataOutLen);
  }
  uint32_t len = d.dataOutLen;
  if (cmd == kNsQuery || cmd == kNsSet) {
    // The instance step sees the open file's byte and must succeed before the command is
    // dispatched; if it fails, its status is the result.
    st = Quillan_NsHandleInstance(reinterpret_cast<uint8_t*>(file->priv), cmd, in, d.dataInLen, out, &len);
    if (st == HXK_OK) st = Quillan_NsDispatch(cmd, in, d.dataInLen, out, &len);
  } else {
    Handler h = Lookup(cmd);
    st = h ? h(in, d.dataInLen, out, &len) : static_cast<HXK_ReturnStatus>(HXK_BAD_PARAM);
  }
  constexpr uint64_t kLenAt = offsetof(IoctlData, dataOutLen);
  if (st == HXK_OK) {
    // A handler never reports more than the buffer it was given.
    len = std::min(len, d.dataOutLen);
    HXK_ReturnStatus cs = HXK_OK;
    // The data goes out before the length, so the record is not changed when the reply could not
    // be delivered.
    if (len != 0 && (cs = hxk_CopyToUser(d.dataOutPtr, out, len)) != HXK_OK) {
      CopyFailed("Fail to copy output data to user world", cmd, cs);
      return done(cs);
    }
    // Skipped when the record already holds the right value. A 328-byte reply into a 4096-byte
    // buffer rewrites the length to 328.
    if (len != d.dataOutLen && (cs = hxk_CopyToUser(userArg + kLenAt, &len, 4)) != HXK_OK) {
      CopyFailed("Fail to set output length to user world", cmd, cs);
      return done(cs);
    }
  } else if (st == HXK_LIMIT_EXCEEDED && len > d.dataOutLen) {
    // Only the needed length is returned, no data: a list call with capacity 0 and two switches
    // gets 328 here. If this copy fails it is logged, and the caller still gets
    // HXK_LIMIT_EXCEEDED.
    HXK_ReturnStatus cs = hxk_CopyToUser(userArg + kLenAt, &len, 4);
    if (cs != HXK_OK) QAlert("Fail to set output length to user world, status (%#x): %s\n", cs, QSTATUS(cs));
  }
  return done(st);
}

const hxk_CharDevOps kOps = {CharDevOpen, CharDevClose, CharDevIoctl, CharDevPoll};

}  // namespace

HXK_ReturnStatus Quillan_CharDevInit() {
  // A failure is logged and passed on, and gDev is put back to null so that cleanup can be called
  // either way.
  HXK_ReturnStatus st = hxk_CharDevRegister(qModuleID, "quillan", &kOps, nullptr, 0, &gDev);
  if (st != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_WARNING, "Failed to create QUILLAN char device\n");
    gDev = nullptr;
  }
  return st;
}

void Quillan_CharDevCleanup() {
  // Allows cleanup without a successful init, and a second cleanup after the first.
  if (gDev == nullptr) return;
  (void)hxk_CharDevUnregister(gDev);
  gDev = nullptr;
}

}  // namespace ozn::quillan
