// The service-insertion device's read-outs: table counts (12, 14, 16, 19),
// listings (13, 15, 17, 20), the status record (18), an SVM port's
// statistics (11) and a vNIC's flow-programming table (21, 22). A listing's
// buffer is exactly the size its count asks for, and no writer goes past
// that count.
#include <climits>
#include <cstring>

#include "hxk/chardev.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_port.h"
#include "lumo_si_class.h"
#include "lumo_si_internal.h"
#include "lumo_si_ioctl.h"
#include "lumo_si_proxy.h"

namespace lumo {

namespace {

// ---- counts ----------------------------------------------------------------------

uint64_t FailedSpiCount() {
  // The size comes back through a pointer, so this wrapper gives it the plain return form that the
  // function pointer in CountCommand needs. Starting at zero means that a call which writes
  // nothing is read as an empty table.
  uint64_t n = 0;
  LUMOPelixGetFailedSpiHashTblSize(&n);
  return n;
}

// One row for each command whose answer is a single 64-bit number. The handler calls count only
// after the output pointer and length have passed, and prints bad as plain text.
struct CountCommand {
  uint32_t cmd;
  uint64_t (*count)();
  const char* bad;
};
// A command with no input of its own needs only a row here. The flow-programming count is handled
// apart because it must first read a VIF id.
constexpr CountCommand kCounts[] = {
    {LUMO_SI_IOCTL_CHAIN_COUNT, LUMOSIGetServiceHashTblSize,
     "Pelix IOCTL: LUMOSI bad output pointer or size for get service table count\n"},
    {LUMO_SI_IOCTL_NSH_COUNT, LUMOSIGetNshHashTblSize,
     "Pelix IOCTL: LUMOSI bad output pointer or size for get nsh table count\n"},
    {LUMO_SI_IOCTL_PROXY_COUNT, LUMOSIGetProxyHashTblSize,
     "Pelix IOCTL: LUMOSI bad output pointer or size for get proxy table count\n"},
    {LUMO_SI_IOCTL_FAILED_SPI_COUNT, FailedSpiCount,
     "Pelix IOCTL: LUMOSI bad output pointer or size for get failed_spi table count\n"},
};

// ---- listings --------------------------------------------------------------------

// Where the next record of the listing `buffer` goes, or null (logged with
// `full`) once it holds as many as were asked for.
uint8_t* NextRecord(void* buffer, uint32_t size, const char* full) {
  // The header at the front of the buffer is the cursor of the whole walk: NewListing sets
  // capacity before it starts, and written moves on by one here for each record.
  auto* head = static_cast<SIListingHeader*>(buffer);
  // The test comes before the address is worked out, so a table that has grown since the caller
  // counted it loses its extra records instead of running past the buffer.
  if (head->written >= head->capacity) {
    hxk_LogLevel(gLumo.log, 5, "%s", full);
    return nullptr;
  }
  // Records lie back to back behind the header. With 8-byte records and two already written, the
  // next one starts 16 bytes after the header.
  uint8_t* at = static_cast<uint8_t*>(buffer) + sizeof *head + head->written * size;
  // The slot is counted before it is filled, so a caller that gets a non-null address must write a
  // whole record there.
  ++head->written;
  return at;
}

constexpr const char* kChainFull = "Pelix Configuration: LUMOSIGetServiceTableIterator buffer is full, skipping..\n";
constexpr const char* kNshFull = "Pelix Configuration: LUMOSIGetNshTableIterator buffer is full, skipping..\n";
constexpr const char* kProxyFull = "Pelix Configuration: LUMOSIGetProxyTableIterator buffer is full, skipping..\n";
constexpr const char* kSpiFull = "Pelix IOCTL:  Buffer is full, skipping..\n";

// The results go through 32-bit locals of the caller, which then assigns them to the record's own
// fields. The scid is worked out by SIChainPathScid.
void ListPath(const SIChainPath& p, uint32_t* spi, uint32_t* si, uint32_t* scid) {
  *spi = p.spi;
  *si = p.si;
  *scid = SIChainPathScid(p);
}

// The result is true even when the buffer is full, so it does not tell the table walk that an
// entry was dropped; only the log line does.
bool LUMOSIGetServiceTableIterator(const SIChainEntry* e, void* buffer) {
  uint8_t* at = NextRecord(buffer, sizeof(SIChainListing), kChainFull);
  if (!at) return true;
  // The record is built zeroed on the stack and copied out whole, so a field not set below reads
  // as zero and the slot in the buffer needs no particular alignment.
  SIChainListing r{};
  const uint8_t* u = e->uuid;
  // Sixteen bytes become 36 characters in groups of 8-4-4-4-12, and 37 bytes with the terminator.
  // Bytes 0a 1b 2c 3d at the front give "0a1b2c3d-".
  hxk_Snprintf(r.uuid, sizeof r.uuid,
               "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
               u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  uint32_t spi, si, scid;
  ListPath(e->fwd, &spi, &si, &scid);
  r.fwdSpi = spi;
  r.fwdSi = si;
  r.fwdScid = scid;
  memcpy(r.fwdMac, e->fwd.mac, 6);
  r.fwdValid = e->fwd.valid;
  r.fwdRedirect = e->fwd.redirect;
  // The same three locals now take the reverse path, so the forward values must already be stored
  // in the record by this point.
  ListPath(e->rev, &spi, &si, &scid);
  memcpy(r.revMac, e->rev.mac, 6);
  r.revSpi = spi;
  r.revSi = si;
  r.revScid = scid;
  r.revValid = e->rev.valid;
  r.revRedirect = e->rev.redirect;
  r.failurePolicy = e->failurePolicy;
  memcpy(at, &r, sizeof r);
  return true;
}

bool LUMOSIGetNshTableIterator(const SINshEntry* e, void* buffer) {
  uint8_t* at = NextRecord(buffer, sizeof(SINshListing), kNshFull);
  if (!at) return true;
  SINshListing r{};
  r.spi = e->key.spi;
  r.si = e->key.si;
  r.valid = e->valid;
  memcpy(r.mac, e->mac, 6);
  r.redirect = e->redirect;
  memcpy(at, &r, sizeof r);
  return true;
}

bool LUMOSIGetProxyTableIterator(const SIProxyEntry* e, void* buffer) {
  uint8_t* at = NextRecord(buffer, sizeof(SIProxyListing), kProxyFull);
  if (!at) return true;
  SIProxyListing r{};
  memcpy(r.mac, e->mac, 6);
  r.proxyMode = e->proxyMode;
  r.canServiceDecrement = e->canServiceDecrement;
  r.livenessSupport = e->livenessSupport;
  r.copyRedirect = e->copyRedirect;
  memcpy(at, &r, sizeof r);
  return true;
}

bool LUMOPelixFailedSpiIterator(uint32_t spi, void* buffer) {
  uint8_t* at = NextRecord(buffer, kSiFailedSpiListingLen, kSpiFull);
  if (!at) return true;
  // The SPI goes out as a 64-bit number, so kSiFailedSpiListingLen, by which the cursor steps,
  // must leave room for eight bytes.
  const uint64_t wide = spi;
  memcpy(at, &wide, sizeof wide);
  return true;
}

bool LUMOPelixFlowProgTableIterator(const PelixFlowProgEntry* e, void* buffer) {
  uint8_t* at = NextRecord(buffer, sizeof(SIFlowProgListing), kSpiFull);
  if (!at) return true;
  // The values are matched to the fields by position, so their order here must follow the
  // declaration of SIFlowProgListing.
  const SIFlowProgListing r{e->flowId, e->action, e->age};
  memcpy(at, &r, sizeof r);
  return true;
}

// Fills the buffer; a total of the table replaces the capacity.
HXK_ReturnStatus FillChains(void* b) { return LUMOSIGetServiceTableEntries(LUMOSIGetServiceTableIterator, b); }
// Ties the table walk to its iterator, so that the pair fits the one-argument fill pointer in
// ListCommand.
HXK_ReturnStatus FillNsh(void* b) { return LUMOSIGetNshTableEntries(LUMOSIGetNshTableIterator, b); }
HXK_ReturnStatus FillProxies(void* b) { return LUMOSIGetProxyTableEntries(LUMOSIGetProxyTableIterator, b); }
HXK_ReturnStatus FillFailedSpis(void* b) {
  uint64_t total = 0;
  HXK_ReturnStatus st = LUMOPelixGetFailedSpiHashTblEntries(LUMOPelixFailedSpiIterator, b, &total);
  // NextRecord uses capacity as its limit during the walk, so the total may replace it only
  // afterwards. If four records were asked for and the table holds six, the reply says written 4
  // and capacity 6, and the caller can see that two are missing.
  static_cast<SIListingHeader*>(b)->capacity = total;
  return st;
}

// The size must equal the record size that the iterator behind fill passes to NextRecord: the
// buffer is measured with the one and walked with the other, and a larger step would leave the
// buffer.
struct ListCommand {
  uint32_t cmd;
  uint32_t size;
  HXK_ReturnStatus (*fill)(void* buffer);
  const char* zero;
  const char* tooSmall;
  const char* failed;
};
// The tooSmall text is used as a format and must keep exactly two %u, first the length given and
// then the length needed. The other two texts are printed through %s.
constexpr ListCommand kLists[] = {
    {LUMO_SI_IOCTL_CHAIN_LIST, sizeof(SIChainListing), FillChains,
     "Pelix IOCTL: LUMOSI_IoctlGetServiceTableEntries bad param zero length argument\n",
     "Pelix IOCTL: LUMOSI_IoctlGetServiceTableEntries buffer size %u is smaller than %u bytes required\n",
     "Pelix IOCTL: LUMOSI Ioctl failed to get service table entries\n"},
    {LUMO_SI_IOCTL_NSH_LIST, sizeof(SINshListing), FillNsh,
     "Pelix IOCTL: LUMOSI_IoctlGetNshTableEntries bad param zero length argument\n",
     "Pelix IOCTL: LUMOSI_IoctlGetNshTableEntries buffer size %u is smaller than %u bytes required\n",
     "Pelix IOCTL: LUMOSI Ioctl failed to get nsh table entries\n"},
    {LUMO_SI_IOCTL_PROXY_LIST, sizeof(SIProxyListing), FillProxies,
     "Pelix IOCTL: LUMOSI_IoctlGetProxyTableEntries bad param zero length argument\n",
     "Pelix IOCTL: LUMOSI_IoctlGetProxyTableEntries buffer size %u is smaller than %u bytes required\n",
     "Pelix IOCTL: LUMOSI Ioctl failed to get proxy table entries\n"},
    {LUMO_SI_IOCTL_FAILED_SPI_LIST, kSiFailedSpiListingLen, FillFailedSpis,
     "Pelix IOCTL:  bad param zero length argument\n",
     "Pelix IOCTL:  buffer size %u is smaller than %u bytes required\n",
     "Pelix IOCTL: LUMOSI Ioctl failed to get failed_spitable entries\n"},
};

// The bytes a listing of `count` records needs, computed as 32 bits; false
// when that does not fit.
bool ListingBytes(uint64_t count, uint32_t size, uint32_t* bytes) {
  // Dividing the limit avoids multiplying a caller's count that could wrap even in 64 bits. If the
  // header took 16 bytes and a record 8, the largest count let through would be 536870909, which
  // needs 4294967288 bytes.
  if (count > (UINT32_MAX - sizeof(SIListingHeader)) / size) return false;
  *bytes = uint32_t(count * size + sizeof(SIListingHeader));
  return true;
}

// A zeroed listing buffer of `bytes` with its capacity set; null when none.
void* NewListing(uint32_t bytes, uint64_t capacity) {
  // The same byte count must be given back to LUMOSI_Free later, so callers keep it beside the
  // pointer.
  void* buffer = LUMOSI_Alloc(bytes);
  if (buffer) static_cast<SIListingHeader*>(buffer)->capacity = capacity;
  return buffer;
}

// Takes over the buffer and frees it whether or not the copy worked, so the caller must not touch
// it afterwards. The length must be the one it was allocated with.
HXK_ReturnStatus CopyOutAndFree(uint64_t out, void* buffer, uint32_t bytes) {
  HXK_ReturnStatus st = hxk_CopyToUser(out, buffer, bytes);
  LUMOSI_Free(buffer, bytes);
  return st;
}

}  // namespace

HXK_ReturnStatus LUMOSI_IoctlGetTableCount(uint32_t cmd, const SIIoctlHeader* h) {
  for (const CountCommand& c : kCounts) {
    if (c.cmd != cmd) continue;
    // A longer output buffer is accepted here, and only its first eight bytes are written. The
    // listings, by contrast, insist on an exact length.
    if (h->outLength < sizeof(uint64_t) || !h->out) {
      hxk_LogLevel(gLumo.log, 3, "%s", c.bad);
      return HXK_BAD_PARAM;
    }
    const uint64_t n = c.count();
    return hxk_CopyToUser(h->out, &n, sizeof n);
  }
  // Reached only when no row carries the command.
  return HXK_FAILURE;
}

// The caller sends the number of records it has room for. The table may change between the count
// command and this one, so the walk is bounded by that number and not by the size of the table.
HXK_ReturnStatus LUMOSI_IoctlGetTableEntries(uint32_t cmd, const SIIoctlHeader* h) {
  for (const ListCommand& c : kLists) {
    if (c.cmd != cmd) continue;
    if (h->inLength == 0 || !h->in) {
      hxk_LogLevel(gLumo.log, 3, "%s", c.zero);
      return HXK_BAD_PARAM;
    }
    uint64_t count;
    // The count is read from user memory once. The buffer size, the capacity and the copy-out all
    // follow from this local, so a later change of the caller's memory cannot make them disagree.
    HXK_ReturnStatus st = hxk_CopyFromUser(&count, h->in, sizeof count);
    if (st != HXK_OK) {
      hxk_LogLevel(gLumo.log, 3, "Pelix IOCTL: LUMOSI failed to copy data from user: %s\n", hxk_StatusToString(st));
      return st;
    }
    uint32_t bytes = 0;
    // The length must match exactly because all of these bytes are copied out. When the count is
    // too large to compute, bytes stays 0 and the log shows 0 as the size required. A count of
    // zero passes and asks for the header alone.
    if (!ListingBytes(count, c.size, &bytes) || h->outLength != bytes) {
      hxk_LogLevel(gLumo.log, 3, c.tooSmall, h->outLength, bytes);
      return HXK_BAD_PARAM;
    }
    void* buffer = NewListing(bytes, count);
    if (!buffer) return HXK_NO_MEMORY;
    // A failed fill sends nothing to the caller, so the buffer has to be freed here;
    // CopyOutAndFree is not reached.
    if ((st = c.fill(buffer)) != HXK_OK) {
      hxk_LogLevel(gLumo.log, 3, "%s", c.failed);
      LUMOSI_Free(buffer, bytes);
      return st;
    }
    return CopyOutAndFree(h->out, buffer, bytes);
  }
  return HXK_FAILURE;
}

HXK_ReturnStatus LUMOSI_IoctlGetSiStatusandTableCount(uint32_t, const SIIoctlHeader* h) {
  if (h->outLength != sizeof(SIStatusRecord) || !h->out) {
    hxk_LogLevel(gLumo.log, 3, "Pelix IOCTL: LUMOSI bad output pointer or size for get service enable status\n");
    return HXK_BAD_PARAM;
  }
  SIStatusRecord r{};
  r.proxyMacs = LUMOPelixGetNumProxyEntries();
  r.classifierPorts = LUMOPelixGetNumClassifierPorts();
  r.chains = uint32_t(LUMOSIGetServiceHashTblSize());
  // Enabled is derived from the three counts and not stored anywhere: no proxies, two classifier
  // ports and no chains give 1, and three zeros give 0.
  r.enabled = (r.proxyMacs || r.classifierPorts || r.chains) ? 1 : 0;
  return hxk_CopyToUser(h->out, &r, sizeof r);
}

HXK_ReturnStatus LUMOSI_IoctlGetPortStats(uint32_t, const SIIoctlHeader* h) {
  hxk_LogLevel(gLumo.log, 5, "Pelix IOCTL: call GetPortStats\n");
  if (h->inLength < sizeof(uint32_t) || !h->in || h->outLength < kSiPortStatsLen || !h->out) {
    hxk_LogLevel(gLumo.log, 3, "Pelix IOCTL:  bad param [%u] portset:\n", h->inLength);
    return HXK_BAD_PARAM;
  }
  uint32_t port;
  HXK_ReturnStatus st = hxk_CopyFromUser(&port, h->in, sizeof port);
  if (st != HXK_OK) return st;
  hxk_Portset* ps = nullptr;
  // The portset is held from here until the counters are copied, so each return in between has to
  // release it first.
  if ((st = LUMO_PortsetAcquireByPortID(port, 1, &ps)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix IOCTL: Failed to acquire port[%u] portset: %s\n", port, hxk_StatusToString(st));
    return st;
  }
  PelixProxyStats* stats = nullptr;
  // The call hands back a pointer to the live counters, which is why they are copied before the
  // release.
  if ((st = LUMOPelixGetSvmStats(port, &stats)) != HXK_OK) {
    LUMO_PortsetRelease(port, 1, ps);
    hxk_LogLevel(gLumo.log, 3, "Pelix IOCTL: Failed to get port[%u] stats: %s\n", port, hxk_StatusToString(st));
    return st;
  }
  // The counters are taken while the port cannot go away.
  PelixProxyStats local;
  // Each counter is loaded atomically, but the set is not one snapshot: a counter may move while
  // its neighbours are being read.
  for (uint32_t i = 0; i < kPelixProxyCounters; ++i) local.c[i] = __atomic_load_n(&stats->c[i], __ATOMIC_RELAXED);
  // The copy to user memory needs only the local, so the portset is released before it.
  LUMO_PortsetRelease(port, 1, ps);
  hxk_LogLevel(gLumo.log, 5, "Pelix IOCTL:  copied local stats\n");
  return hxk_CopyToUser(h->out, &local, sizeof local);
}

namespace {

// The VIF id of a flow-programming request, refused unless terminated.
bool VifId(const char (&vif)[kSiVifIdLen]) { return hxk_Strnlen(vif, kSiVifIdLen) < kSiVifIdLen; }

}  // namespace

HXK_ReturnStatus LUMOSI_IoctlGetFlowProgTableCount(uint32_t, const SIIoctlHeader* h) {
  if (h->inLength < kSiVifIdLen || !h->in || h->outLength < sizeof(uint64_t) || !h->out) {
    hxk_LogLevel(gLumo.log, 3, "Pelix IOCTL:  bad param \n");
    return HXK_BAD_PARAM;
  }
  char vif[kSiVifIdLen] = {};
  HXK_ReturnStatus st = hxk_CopyFromUser(vif, h->in, sizeof vif);
  if (st != HXK_OK) return st;
  // The id is used as a string and printed with %s below, so it must be known to end within its
  // array first.
  if (!VifId(vif)) {
    hxk_LogLevel(gLumo.log, 3, "Pelix IOCTL:  bad param \n");
    return HXK_BAD_PARAM;
  }
  uint64_t count = 0;
  if ((st = LUMOPelixGetFlowProgHashTblSize(vif, &count)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix IOCTL:  Failed to get flow prgramming table for vif %s: %s\n", vif,
                 hxk_StatusToString(st));
    return st;
  }
  return hxk_CopyToUser(h->out, &count, sizeof count);
}

HXK_ReturnStatus LUMOSI_IoctlGetFlowProgTableEntries(uint32_t, const SIIoctlHeader* h) {
  if (h->inLength == 0 || !h->in) {
    hxk_LogLevel(gLumo.log, 3, "Pelix IOCTL:  bad param zero length argument\n");
    return HXK_BAD_PARAM;
  }
  // Zero length and short length are told apart only for the log; both end in the same status.
  if (h->inLength < sizeof(SIFlowProgRequest)) {
    hxk_LogLevel(gLumo.log, 3, "Pelix IOCTL:  input argument length incorrect\n");
    return HXK_BAD_PARAM;
  }
  SIFlowProgRequest req;
  HXK_ReturnStatus st = hxk_CopyFromUser(&req, h->in, sizeof req);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix IOCTL: LUMOSI failed to copy data from user: %s\n", hxk_StatusToString(st));
    return st;
  }
  if (!VifId(req.vifId)) {
    hxk_LogLevel(gLumo.log, 3, "Pelix IOCTL:  bad param \n");
    return HXK_BAD_PARAM;
  }
  uint32_t bytes = 0;
  // The same exact-length rule as for the other listings, with the count taken from the request
  // structure because a VIF id travels with it.
  if (!ListingBytes(req.count, sizeof(SIFlowProgListing), &bytes) || h->outLength != bytes) {
    hxk_LogLevel(gLumo.log, 3, "Pelix IOCTL: buffer size %u is smaller than %u bytes required\n", h->outLength, bytes);
    return HXK_BAD_PARAM;
  }
  void* buffer = NewListing(bytes, req.count);
  if (!buffer) return HXK_NO_MEMORY;
  uint64_t total = 0;
  if ((st = LUMOPelixGetFlowProgHashTblEntries(req.vifId, LUMOPelixFlowProgTableIterator, buffer, &total)) !=
      HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix IOCTL:  Failed to get flow prgramming table for vif %s: %s\n", req.vifId,
                 hxk_StatusToString(st));
    LUMOSI_Free(buffer, bytes);
    return st;
  }
  // The total takes the place of the capacity only once the walk is over, since the iterator was
  // limited by it until now.
  static_cast<SIListingHeader*>(buffer)->capacity = total;
  return CopyOutAndFree(h->out, buffer, bytes);
}

}  // namespace lumo
