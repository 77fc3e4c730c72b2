// Geneve options of class 0x0104 (see ozn_geneve_opts.h). Compiled into
// each module that handles Geneve; the lookup and the log hook are that
// module's own.
#include "ozn_geneve_opts.h"

#include <cstring>

#include "hxk/clock.h"
#include "hxk/status.h"
#include "ozn_core.h"
#include "ozn_wire_tunnel.h"

extern "C" {
// Encodes, decodes and edits in place the Geneve options of one class, and cuts large TCP packets
// into smaller ones with checksums filled in. A row of oznGeneveTlrOptions ties an option type to
// its data length and handlers, and the encoder, the decoder and the flag editors find that row
// through gLookup. OZN_GeneveInit has to fill gLookup first; until then each type looks unknown.
// Decoding fills an OZN_GeneveEncapData whose pointers lead back into the header buffer, so that
// buffer must outlive their use. The two packet splitters at the end use neither the table nor the
// lookup.
OZN_GeneveLogFn oznGeneveLog = nullptr;
}

namespace {

// With no hook set, the arguments are not evaluated at all, so they must not have side effects.
#define GLOG(level, ...)                              \
  do {                                                \
    if (oznGeneveLog) oznGeneveLog(level, __VA_ARGS__); \
  } while (0)

// Frame offsets of the Geneve header and of its first option.
constexpr uint32_t kGeneveAt = offsetof(OZN_GeneveOuterHdrs, geneve);
constexpr uint32_t kOptionsAt = sizeof(OZN_GeneveOuterHdrs);

// The first byte of the label option's data; the label's other 16 bits
// follow it.
constexpr uint8_t kLabelVersion = 0x80, kLabelFlagB = 0x40, kLabelTf = 0x20, kLabelMtep = 0x10, kLabelGw = 0x08,
                  kLabelHigh = 0x07;
// The first byte of the flush and active-member options' data.
constexpr uint8_t kLabelOptVersion = 0xf0;

// What a large TCP packet's split reads in place: its headers at their
// longest without options.
constexpr uint32_t kSplitMapped = OZN_ETH_HLEN + OZN_IPV6_HLEN + OZN_TCP_HLEN;

void PutBe64(uint8_t* p, uint64_t v) { OZN_HdrAt<OZN_Be64>(p)->Set(v); }
void PutBe32(uint8_t* p, uint32_t v) { OZN_HdrAt<OZN_Be32>(p)->Set(v); }

/* ---- encoders ---- */

HXK_ReturnStatus EncapLabel(const OZN_GeneveEncapData* d, uint8_t* p) {
  // Only the version bit, flag B and the last byte are set unconditionally. A field whose presence
  // bit is missing keeps what the buffer already held, which is why the code masks bits instead of
  // assigning the whole byte.
  p[0] &= ~(kLabelVersion | kLabelFlagB);
  p[3] = 0;
  if (d->presence & OZN_GENEVE_HAS_TF_FLAG)
    p[0] = (p[0] & ~kLabelTf) | ((d->label & OZN_GENEVE_LABEL_TF) ? kLabelTf : 0);
  if (d->presence & OZN_GENEVE_HAS_MTEP_FLAG)
    p[0] = (p[0] & ~kLabelMtep) | ((d->label & OZN_GENEVE_LABEL_MTEP) ? kLabelMtep : 0);
  if (d->presence & OZN_GENEVE_HAS_GW_FLAG)
    p[0] = (p[0] & ~kLabelGw) | ((d->label & OZN_GENEVE_LABEL_GW) ? kLabelGw : 0);
  if (d->presence & OZN_GENEVE_HAS_VTEP_LABEL) {
    // The 19-bit label is spread over three bytes: label 0x51234 puts 5 in the low three bits of
    // p[0], 0x12 in p[1] and 0x34 in p[2]. The flags in the upper bits of p[0] must survive, so
    // only the low three are replaced.
    p[0] = static_cast<uint8_t>((p[0] & ~kLabelHigh) | ((d->label >> 16) & kLabelHigh));
    p[1] = static_cast<uint8_t>(d->label >> 8);
    p[2] = static_cast<uint8_t>(d->label);
  }
  return HXK_OK;
}

HXK_ReturnStatus EncapMirror(const OZN_GeneveEncapData* d, uint8_t* p) {
  // Both fields are copied as they lie in memory, with no byte swap; DecapMirror does the same, so
  // the two must change together.
  std::memcpy(p, &d->mirrorU32, 4);
  std::memcpy(p + 4, &d->mirrorU16, 2);
  return HXK_OK;
}

HXK_ReturnStatus EncapSpf(const OZN_GeneveEncapData* d, uint8_t* p) {
  // This is the one encoder that fails on missing data; options written before it in the same call
  // stay in the buffer.
  if (d->spfData == nullptr) return HXK_BAD_PARAM;
  std::memcpy(p, d->spfData, 36);
  const uint8_t* s = p;
  GLOG(4, "SPF encap: src %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx dst %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx\n",
       s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11]);
  return HXK_OK;
}

// Writes three big-endian words: the current timer, the second word of the caller's record, and
// the time elapsed since the record's third word. Without a record the last two are zero. The
// record's first word is not used.
HXK_ReturnStatus EncapTunLat(const OZN_GeneveEncapData* d, uint8_t* p) {
  uint64_t now = hxk_GetTimerCycles();
  PutBe64(p, now);
  std::memset(p + 8, 0, 16);
  if (d->tunnelLatency == nullptr) return HXK_OK;
  uint64_t words[3];
  std::memcpy(words, d->tunnelLatency, sizeof words);
  PutBe64(p + 8, words[1]);
  uint64_t since = 0;
  // All ones is passed on unchanged as a marker. A zero stamp, or one later than now, gives 0,
  // because the unsigned subtraction would otherwise wrap to a huge interval. With now 5000 and a
  // stamp of 2000, 3000 cycles are converted.
  if (words[2] == ~0ull) since = ~0ull;
  else if (words[2] != 0 && words[2] <= now) since = hxk_TimerUnsignedTCToUS(now - words[2]);
  PutBe64(p + 16, since);
  return HXK_OK;
}

HXK_ReturnStatus EncapLocalVnicLat(const OZN_GeneveEncapData* d, uint8_t* p) {
  uint64_t v = 0;
  if (d->localVnicLatency) std::memcpy(&v, d->localVnicLatency, 8);
  // The top bit is cleared whatever the caller supplied, so the value sent has at most 63 bits.
  PutBe64(p, v & ~(1ull << 63));
  return HXK_OK;
}

HXK_ReturnStatus EncapRemoteVnicLat(const OZN_GeneveEncapData* d, uint8_t* p) {
  uint64_t w = 0;
  uint32_t t = 0;
  // The whole 28 bytes are zeroed first, so an option without a record goes out as zeros and not
  // as old buffer contents.
  std::memset(p, 0, 28);
  if (d->remoteVnicLatency == nullptr) return HXK_OK;
  std::memcpy(&w, d->remoteVnicLatency, 8);
  std::memcpy(&t, d->remoteVnicLatency + 8, 4);
  PutBe64(p, w);
  PutBe32(p + 8, t);
  // The first 12 bytes are written big-endian as a 64-bit and a 32-bit value; these last 16 are
  // copied byte for byte, so they must already be in wire order.
  std::memcpy(p + 12, d->remoteVnicLatency + 12, 16);
  return HXK_OK;
}

/* ---- decoders ---- */

HXK_ReturnStatus DecapLabel(OZN_GeneveEncapData* d, const uint8_t* p) {
  // The version is tested before anything is stored, so a rejected option leaves the record as it
  // was.
  if (p[0] & kLabelVersion) return HXK_VERSION_MISMATCH_MINOR;
  // One option carries the label and all the flags, so their presence bits are set together, even
  // for flags that are 0. Flag B has no presence bit here.
  d->presence |= OZN_GENEVE_HAS_VTEP_LABEL | OZN_GENEVE_HAS_TF_FLAG | OZN_GENEVE_HAS_MTEP_FLAG | OZN_GENEVE_HAS_GW_FLAG;
  uint32_t label = (uint32_t{p[0]} & kLabelHigh) << 16 | uint32_t{p[1]} << 8 | p[2];
  uint32_t flags = ((p[0] & kLabelTf) ? OZN_GENEVE_LABEL_TF : 0) | ((p[0] & kLabelMtep) ? OZN_GENEVE_LABEL_MTEP : 0) |
                   ((p[0] & kLabelGw) ? OZN_GENEVE_LABEL_GW : 0) | ((p[0] & kLabelFlagB) ? OZN_GENEVE_LABEL_FLAG_B : 0);
  // Old label and flag bits are cleared before the new ones go in, so when two label options are
  // decoded, the later one wins and nothing of the earlier is mixed in. Other bits of d->label are
  // kept.
  d->label = (d->label & ~(OZN_GENEVE_LABEL_MASK | OZN_GENEVE_LABEL_TF | OZN_GENEVE_LABEL_MTEP | OZN_GENEVE_LABEL_GW |
                           OZN_GENEVE_LABEL_FLAG_B)) |
             label | flags;
  return HXK_OK;
}

HXK_ReturnStatus DecapMacFlush(OZN_GeneveEncapData* d, const uint8_t* p) {
  if (p[0] & kLabelOptVersion) return HXK_VERSION_MISMATCH_MINOR;
  // The label sits one byte further on than in the label option: bytes 0x00 0x05 0x12 0x34 give
  // 0x51234. The version takes the upper four bits of p[0].
  uint32_t label = (uint32_t{p[1]} & kLabelHigh) << 16 | uint32_t{p[2]} << 8 | p[3];
  d->presence |= OZN_GENEVE_HAS_FLUSH_LABEL;
  d->flushLabel = (d->flushLabel & ~OZN_GENEVE_LABEL_MASK) | label;
  GLOG(4, "OZNGeneveDecapOptionMacFlush: flushLabel: %u or 0x%x\n", label, label);
  return HXK_OK;
}

HXK_ReturnStatus DecapActiveMbrVtep(OZN_GeneveEncapData* d, const uint8_t* p) {
  if (p[0] & kLabelOptVersion) return HXK_VERSION_MISMATCH_MINOR;
  d->presence |= OZN_GENEVE_HAS_ACTIVE_MBR;
  d->gwLabel = static_cast<uint16_t>(p[2] << 8 | p[3]);
  d->gwLabelHigh = static_cast<uint8_t>((d->gwLabelHigh & ~0x07) | (p[1] & 0x01));
  uint32_t label = (uint32_t{d->gwLabelHigh} & 0x07) << 16 | d->gwLabel;
  GLOG(4, "OZNGeneveDecapOptionActiveMbrVtep: gatewayVgLabel: %u or 0x%x\n", label, label);
  return HXK_OK;
}

HXK_ReturnStatus DecapMirror(OZN_GeneveEncapData* d, const uint8_t* p) {
  std::memcpy(&d->mirrorU32, p, 4);
  std::memcpy(&d->mirrorU16, p + 4, 2);
  return HXK_OK;
}

HXK_ReturnStatus DecapSpf(OZN_GeneveEncapData* d, const uint8_t* p) {
  // Stores a pointer, not a copy: it is good only while the caller's header buffer lives. The same
  // holds for the three latency decoders. Reading 36 bytes through it is covered by the length
  // check made before the handler is called.
  d->spfData = p;
  GLOG(4, "SPF decap: src %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx dst %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx\n",
       p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11]);
  return HXK_OK;
}

HXK_ReturnStatus DecapTunLat(OZN_GeneveEncapData* d, const uint8_t* p) {
  d->tunnelLatency = p;
  return HXK_OK;
}
HXK_ReturnStatus DecapLocalVnicLat(OZN_GeneveEncapData* d, const uint8_t* p) {
  d->localVnicLatency = p;
  return HXK_OK;
}
HXK_ReturnStatus DecapRemoteVnicLat(OZN_GeneveEncapData* d, const uint8_t* p) {
  d->remoteVnicLatency = p;
  return HXK_OK;
}

/* ---- flag handlers ---- */

HXK_ReturnStatus MtepLabel(hxk_Bool mtep, hxk_Bool clearFlagB, uint8_t* p) {
  // Sets or clears the bit in the packet's own bytes. Flag B goes only when the caller asks,
  // whichever way the MTEP bit is set.
  p[0] = mtep ? (p[0] | kLabelMtep) : (p[0] & ~kLabelMtep);
  if ((p[0] & kLabelFlagB) && clearFlagB) p[0] &= ~kLabelFlagB;
  return HXK_OK;
}

HXK_ReturnStatus GwLabel(hxk_Bool gw, uint8_t* p) {
  p[0] = gw ? (p[0] | kLabelGw) : (p[0] & ~kLabelGw);
  return HXK_OK;
}

// A row number of 0 is valid, so a separate mark is needed to tell the first row from a type that
// has none.
struct Lookup {
  uint8_t present;
  uint8_t row;
};
// Indexed by the option's whole type byte; being static, it starts out zeroed, with no type
// present.
Lookup gLookup[256];

}  // namespace

// The class as it travels.
#define CLASS_BYTES {OZN_GENEVE_OPT_CLASS >> 8, OZN_GENEVE_OPT_CLASS & 0xff}

extern "C" {

// Lengths count the data only, without the 4-byte option header. Handlers trust them and do no
// length checks of their own, so a length and its handlers have to change together. A null handler
// means that step is skipped for the type. The two label types share all four handlers.
const OZN_GeneveTlrOption oznGeneveTlrOptions[OZN_GENEVE_TLR_OPTIONS] = {
    {CLASS_BYTES, OZN_GENEVE_OPT_VTEP_LABEL, 4, EncapLabel, DecapLabel, MtepLabel, GwLabel},
    {CLASS_BYTES, OZN_GENEVE_OPT_MAC_FLUSH, 4, nullptr, DecapMacFlush, nullptr, nullptr},
    {CLASS_BYTES, OZN_GENEVE_OPT_ACTIVE_MBR_VTEP, 4, nullptr, DecapActiveMbrVtep, nullptr, nullptr},
    {CLASS_BYTES, OZN_GENEVE_OPT_MIRROR, 8, EncapMirror, DecapMirror, nullptr, nullptr},
    {CLASS_BYTES, OZN_GENEVE_OPT_SERVICE_PATH, 36, EncapSpf, DecapSpf, nullptr, nullptr},
    {CLASS_BYTES, OZN_GENEVE_OPT_TUNNEL_LATENCY, 24, EncapTunLat, DecapTunLat, nullptr, nullptr},
    {CLASS_BYTES, OZN_GENEVE_OPT_LOCAL_VNIC_LATENCY, 8, EncapLocalVnicLat, DecapLocalVnicLat, nullptr, nullptr},
    {CLASS_BYTES, OZN_GENEVE_OPT_REMOTE_VNIC_LATENCY, 28, EncapRemoteVnicLat, DecapRemoteVnicLat, nullptr, nullptr},
    {CLASS_BYTES, OZN_GENEVE_OPT_VTEP_LABEL_NC, 4, EncapLabel, DecapLabel, MtepLabel, GwLabel},
};
#undef CLASS_BYTES

// Clearing first makes a repeated call harmless to the result: the same table gives the same
// lookup.
uint32_t OZN_GeneveInit(void) {
  std::memset(gLookup, 0, sizeof gLookup);
  for (uint32_t i = 0; i < OZN_GENEVE_TLR_OPTIONS; ++i) gLookup[oznGeneveTlrOptions[i].type & 0xff] = {1, uint8_t(i)};
  return OZN_GENEVE_TLR_OPTIONS;
}

// Returns the number of rows, not a size in bytes, and ignores its argument.
uint32_t OZN_GeneveGetTlrOptionsSize(const OZN_GeneveTlrOption*) { return OZN_GENEVE_TLR_OPTIONS; }

// Types above 0xff are turned away before the index, since the lookup has 256 entries.
const OZN_GeneveTlrOption* OZN_GeneveGetTlrOptionByType(uint32_t type) {
  if (type > 0xff || !gLookup[type].present) return nullptr;
  return &oznGeneveTlrOptions[gLookup[type].row];
}

// Gives the buffer space that OZN_GeneveEncapOptionsCont needs for these types: the label and
// service path options take 8 + 40 = 48 bytes. Unknown types add nothing here, whereas the encoder
// refuses them. Repeated types count each time.
uint32_t OZN_GeneveGetTlrOptionsLength(const uint32_t* types, uint32_t count) {
  uint32_t n = 0;
  for (uint32_t i = 0; types && i < count; ++i)
    if (const OZN_GeneveTlrOption* o = OZN_GeneveGetTlrOptionByType(types[i])) n += o->length + 4;
  return n;
}

// The nine rows hold 120 bytes of data, and nine headers add 36, so this yields 156.
uint32_t OZN_GeneveGetTlrAllOptionsLength(void) {
  uint32_t n = 0;
  for (const auto& o : oznGeneveTlrOptions) n += o.length + 4;
  return n;
}

// Writes the options one after another from pos, in the order of types. The caller must provide
// the room, as no buffer size is passed in.
HXK_ReturnStatus OZN_GeneveEncapOptionsCont(uint8_t* pos, uint32_t count, const uint32_t* types,
                                            const OZN_GeneveEncapData* data) {
  if (pos == nullptr || data == nullptr || types == nullptr) return HXK_BAD_PARAM;
  // All types are looked up before the first byte is written, so an unknown one leaves the buffer
  // untouched, and the second lookup below cannot return null.
  for (uint32_t i = 0; i < count; ++i)
    if (OZN_GeneveGetTlrOptionByType(types[i]) == nullptr) return HXK_BAD_PARAM;
  HXK_ReturnStatus st = HXK_OK;
  uint32_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const OZN_GeneveTlrOption* o = OZN_GeneveGetTlrOptionByType(types[i]);
    auto* opt = OZN_HdrAt<OZN_GeneveOptHdr>(pos);
    std::memcpy(opt->optClass.b, o->optClass, sizeof o->optClass);
    opt->type = static_cast<uint8_t>(o->type);
    opt->SetDataBytes(o->length);
    if (o->encap && (st = o->encap(data, opt->Data())) != HXK_OK) return st;
    pos += o->length + OZN_GENEVE_OPT_HLEN;
    total += o->length + OZN_GENEVE_OPT_HLEN;
  }
  GLOG(4, "Added options, num: %u, optsLen: %u\n", count, total);
  return st;
}

// Writes only the options behind the fixed header; the header's own option length and critical bit
// are left to the caller.
HXK_ReturnStatus OZN_GeneveEncapOptions(uint8_t* geneveHdr, uint32_t count, const uint32_t* types,
                                        const OZN_GeneveEncapData* data) {
  if (geneveHdr == nullptr) return HXK_BAD_PARAM;
  return OZN_GeneveEncapOptionsCont(OZN_HdrAt<OZN_GeneveHdr>(geneveHdr)->Options(), count, types, data);
}

// Walks the options area and runs the decoder of each known option that the filter lets through; n
// of 0 lets all through. The record is not reset, so callers pass a zeroed one, and after an error
// it may hold fields from options decoded before the failure.
HXK_ReturnStatus OZN_GeneveDecapOptionsWithFilter(const uint8_t* hdr, OZN_GeneveEncapData* data, uint32_t n,
                                                  const uint32_t* filter) {
  if (hdr == nullptr || data == nullptr || (n > 0 && filter == nullptr)) return HXK_BAD_PARAM;
  const auto* g = OZN_HdrAt<OZN_GeneveHdr>(hdr);
  const uint32_t area = g->OptBytes();
  const bool cbit = g->Critical();
  if (area == 0) return cbit ? HXK_BAD_PARAM : HXK_OK;
  bool critical = false;
  const uint8_t* p = g->Options();
  for (uint32_t used = 0; used < area;) {
    // An option header or data running past the area is malformed: it
    // would be read from beyond the options.
    if (area - used < OZN_GENEVE_OPT_HLEN) return HXK_BAD_PARAM;
    const auto* opt = OZN_HdrAt<OZN_GeneveOptHdr>(p);
    const uint32_t len = opt->DataBytes();
    // The header check above keeps this subtraction from wrapping. With an area of 12 and 8 used,
    // 4 bytes remain for a header: data length 0 fits, while 4 is refused because 0 is less than
    // 4.
    if (area - used - OZN_GENEVE_OPT_HLEN < len) return HXK_BAD_PARAM;
    if (opt->optClass.Get() != OZN_GENEVE_OPT_CLASS) {
      GLOG(4, "Invalid class: %x\n", opt->optClass.Raw());
      return HXK_NOT_SUPPORTED;
    }
    const uint8_t type = opt->type;
    const bool crit = opt->Critical();
    // Counted before the filter is applied, so a critical option that the filter skips still
    // justifies the header's critical bit.
    critical = critical || crit;
    if (const OZN_GeneveTlrOption* o = OZN_GeneveGetTlrOptionByType(type)) {
      bool wanted = n == 0;
      for (uint32_t i = 0; i < n && !wanted; ++i) wanted = filter[i] == type;
      if (wanted) {
        // Wanted options must have exactly the table's length; this is what lets the decoders read
        // fixed offsets. Options filtered out are stepped over by their own length without this
        // test.
        if (o->length != len) {
          GLOG(4, "Option details mismatch: %u, isCrit: %u\n", type, crit ? 1u : 0u);
          return HXK_NOT_SUPPORTED;
        }
        if (o->decap) {
          HXK_ReturnStatus st = o->decap(data, opt->Data());
          if (st != HXK_OK) {
            GLOG(4, "Decap for option: %u failed with error: %s\n", type, hxk_StatusToString(st));
            return st;
          }
        }
      }
    } else if (crit) {
      // An unknown option may be skipped unless it is marked critical; the filter makes no
      // difference to that.
      GLOG(4, "Received non supported critical option: %u\n", type);
      return HXK_NOT_SUPPORTED;
    }
    p += OZN_GENEVE_OPT_HLEN + len;
    used += OZN_GENEVE_OPT_HLEN + len;
  }
  if (critical) return HXK_OK;
  // The header announced a critical option but the walk met none, so the two contradict each
  // other.
  return cbit ? HXK_BAD_PARAM : HXK_OK;
}

HXK_ReturnStatus OZN_GeneveDecapOptions(const uint8_t* hdr, OZN_GeneveEncapData* data) {
  return OZN_GeneveDecapOptionsWithFilter(hdr, data, 0, nullptr);
}

}  // extern "C"

namespace {

// Calls fn on the data of every known option of the packet that has the
// handler; the options must be mapped and private.
template <typename Pick, typename Fn>
HXK_ReturnStatus ForEachOption(hxk_Pkt* pkt, Pick pick, Fn fn) {
  uint32_t mapped = hxk_PktFrameMappedLenGet(pkt);
  // Checked first so that the header can be read and the subtraction below cannot wrap.
  if (mapped < kOptionsAt) return HXK_BAD_PARAM;
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  const uint32_t area = OZN_HdrAt<OZN_GeneveHdr>(f, kGeneveAt)->OptBytes();
  if (mapped - kOptionsAt < area) return HXK_BAD_PARAM;
  HXK_ReturnStatus st = HXK_OK;
  for (uint32_t used = 0; used + OZN_GENEVE_OPT_HLEN <= area;) {
    auto* opt = OZN_HdrAt<OZN_GeneveOptHdr>(f, kOptionsAt + used);
    const uint32_t len = opt->DataBytes();
    if (area - used - OZN_GENEVE_OPT_HLEN < len) return HXK_BAD_PARAM;
    const OZN_GeneveTlrOption* o = OZN_GeneveGetTlrOptionByType(opt->type);
    // A later handler's status replaces an earlier one, and the walk goes on after a failure.
    if (o && pick(o)) st = fn(o, opt->Data());
    used += OZN_GENEVE_OPT_HLEN + len;
  }
  return st;
}

}  // namespace

extern "C" {

// Rewrites the MTEP bit in each label option of the frame, of either label type, since those are
// the rows with this handler.
HXK_ReturnStatus OZN_GeneveHandleMtepOptions(hxk_Pkt* pkt, hxk_Bool mtep, hxk_Bool clearFlagB) {
  return ForEachOption(
      pkt, [](const OZN_GeneveTlrOption* o) { return o->mtep != nullptr; },
      [&](const OZN_GeneveTlrOption* o, uint8_t* data) { return o->mtep(mtep, clearFlagB, data); });
}

HXK_ReturnStatus OZN_GeneveHandleGatewayVgOptions(hxk_Pkt* pkt, hxk_Bool gatewayGroup) {
  return ForEachOption(
      pkt, [](const OZN_GeneveTlrOption* o) { return o->gatewayVg != nullptr; },
      [&](const OZN_GeneveTlrOption* o, uint8_t* data) { return o->gatewayVg(gatewayGroup, data); });
}

// More than a test: a packet that decodes also has its attributes filled in by the core module,
// whether or not its MTEP bit is set. Any failure on the way yields false.
hxk_Bool OZN_PktIsMTEP(hxk_Pkt* pkt) {
  hxk_PktHeaderEntry l3{}, l4{};
  uint32_t l3i = 0;
  // The fixed offsets used below hold only for IPv4 without options directly behind an untagged
  // Ethernet header, so any other layout is refused here.
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L3, 1, &l3, &l3i) != HXK_OK || l3.type != HXK_PKT_HDR_IPV4 ||
      l3.offset != OZN_ETH_HLEN || l3.nextOffset != sizeof(OZN_OuterIPv4Hdrs))
    return HXK_FALSE;
  if (hxk_PktHeaderFind(pkt, l3i + 1, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr) != HXK_OK || l4.type != HXK_PKT_HDR_UDP)
    return HXK_FALSE;
  if (hxk_PktFrameLenGet(pkt) < sizeof(OZN_GeneveOuterHdrs) + OZN_ETH_HLEN) return HXK_FALSE;
  hxk_PktHeaderEntry tunnel{};
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_GENEVE, 1, &tunnel, nullptr) != HXK_OK || tunnel.offset != kGeneveAt)
    return HXK_FALSE;
  uint8_t hdr[OZN_GENEVE_HLEN + OZN_GENEVE_MAX_OPT_BYTES];
  // The fixed header is copied first because it tells how many option bytes follow. The buffer has
  // room for the largest area the length field can express.
  if (hxk_PktCopyBytesOut(hdr, OZN_GENEVE_HLEN, kGeneveAt, pkt) != HXK_OK) return HXK_FALSE;
  const auto* g = OZN_HdrAt<OZN_GeneveHdr>(hdr);
  const uint32_t area = g->OptBytes();
  if (g->Version() != 0 || (g->Critical() && area == 0)) return HXK_FALSE;
  if (area && hxk_PktCopyBytesOut(hdr + OZN_GENEVE_HLEN, area, kOptionsAt, pkt) != HXK_OK) return HXK_FALSE;
  // Starts zeroed, so a packet without a label option reads as not MTEP.
  OZN_GeneveEncapData d{};
  if (OZN_GeneveDecapOptions(hdr, &d) != HXK_OK) return HXK_FALSE;
  // The pointers point into our copy: the attributes take the data now.
  if (ozn_GenevePopulatePktAttrFromEncapData(pkt, &d) != HXK_OK) return HXK_FALSE;
  return (d.label & OZN_GENEVE_LABEL_MTEP) ? HXK_TRUE : HXK_FALSE;
}

// Cuts a large TCP packet into pieces that are still large, by setting a temporary segment size
// near half the frame, splitting, and then giving each piece the original MSS. The pieces go to
// the end of out; pkt stays with the caller.
HXK_ReturnStatus OZN_EncapSplitLargePkt(uint8_t type, uint32_t size, hxk_Pkt* pkt, hxk_PktList* out) {
  if (pkt == nullptr || out == nullptr || !hxk_PktIsLargeTcpPacket(pkt)) return HXK_BAD_PARAM;
  uint32_t m = hxk_PktGetLargeTcpPacketMss(pkt);
  uint32_t len = hxk_PktFrameLenGet(pkt);
  uint32_t temp;
  if (type == 1) {
    // Keeps the divisor size - 40 from being zero or wrapping. With size 1480 and a 9000-byte
    // frame, g is 5958, its remainder by 1440 is 198, and temp is 5760 - 18 = 5742.
    if (size <= 40) return HXK_BAD_PARAM;
    uint32_t g = size + len / 2 - 22;
    temp = g - (g % (size - 40)) - 18;
  } else if (type == 0 || type == 2) {
    // Rounds down to a multiple of the MSS, so the first piece later divides into full segments.
    // For 9000 bytes and an MSS of 1400, t is 5900 and temp 5600. Adding m first keeps temp above
    // half the frame, so two pieces are enough.
    uint32_t t = m + len / 2;
    temp = t - (t % m);
  } else {
    return HXK_BAD_PARAM;
  }
  uint32_t mapped = hxk_PktFrameMappedLenGet(pkt);
  GLOG(3, "packet's len: %u, orig mss: %u, temp mss: %u, mappedLen: %u, mappedLenNeeded: %u\n", len, m, temp, mapped,
       kSplitMapped);
  hxk_Pkt* work = pkt;
  hxk_Pkt* copy = nullptr;
  // The split reads the headers in place and the segment size is written to the descriptor, so a
  // packet that is short of mapped bytes or not writable is worked on through a partial copy.
  if (mapped < kSplitMapped || !hxk_PktIsBufDescWritable(pkt)) {
    HXK_ReturnStatus st = hxk_PktPartialCopy(pkt, mapped > kSplitMapped ? mapped : kSplitMapped, &copy);
    if (st != HXK_OK) {
      GLOG(0, "hxk_PktPartialCopy failed with err %s\n", hxk_StatusToString(st));
      return HXK_FAILURE;
    }
    work = copy;
  }
  HXK_ReturnStatus st = hxk_PktSetLargeTcpPacket(work, temp);
  if (st != HXK_OK) {
    GLOG(0, "hxk_PktSetLargeTcpPacket failed with err %s\n", hxk_StatusToString(st));
  } else {
    hxk_PktList pieces;
    hxk_PktListInit(&pieces);
    st = hxk_PktTcpSplit(work, len, &pieces);
    if (st != HXK_OK) GLOG(0, "TCP Split failed with err %s\n", hxk_StatusToString(st));
    // Runs even after a failed split, so any pieces it left in the list are handed over and not
    // lost. Each is taken off this list before it joins the other.
    for (hxk_Pkt* p = hxk_PktListGetFirstPkt(&pieces); p != nullptr; p = hxk_PktListGetFirstPkt(&pieces)) {
      hxk_PktListPopFirstPkt(&pieces);
      // Each half is still a large TCP packet of the packet's own MSS.
      hxk_PktSetLargeTcpPacket(p, m);
      GLOG(3, "New packet len: %u\n", hxk_PktFrameLenGet(p));
      hxk_PktListAppendPkt(out, p);
    }
  }
  // The temporary segment size must not outlive the call: a copy is released along with it, and
  // without a copy the caller's packet gets its own MSS back, on failure too.
  if (copy) hxk_PktRelease(copy);
  else hxk_PktSetLargeTcpPacket(pkt, m);
  return st;
}

// Finishes in software what was left to offload. A large TCP packet is cut into MSS-sized segments
// that go to out with checksums; any other packet is checksummed in place and out is left alone,
// so the caller has to handle both results. The caller keeps pkt either way.
HXK_ReturnStatus OZN_EncapDoInnerOffload(hxk_Pkt* pkt, hxk_PktList* out) {
  if (pkt == nullptr || out == nullptr) return HXK_BAD_PARAM;
  hxk_PktHeaderEntry l4{};
  HXK_ReturnStatus st = hxk_PktHeaderEncapL4Find(pkt, &l4, nullptr);
  // Before encapsulation the frame is its own inner frame.
  if (st == HXK_NOT_FOUND) st = hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr);
  if (st != HXK_OK) {
    GLOG(0, "hxk_PktHeaderEncapL4Find failed with err %s\n", hxk_StatusToString(st));
    return st;
  }
  // nextOffset is the end of the L4 header, so this makes sure all headers up to there can be read
  // in place.
  if (hxk_PktFrameMappedLenGet(pkt) < l4.nextOffset) {
    GLOG(0, "Inner L4 header unmapped: %s\n", hxk_StatusToString(HXK_READ_ERROR));
    return HXK_READ_ERROR;
  }
  if (!hxk_PktIsLargeTcpPacket(pkt)) {
    st = hxk_PktComputeAndInsertL4Csum(pkt);
    if (st != HXK_OK) GLOG(0, "Failed to checksum segment: %s\n", hxk_StatusToString(st));
    return st;
  }
  hxk_PktList segs;
  hxk_PktListInit(&segs);
  // The length passed covers headers and payload: with headers ending at 104 and an MSS of 1400 it
  // is 1504.
  st = hxk_PktTcpSplit(pkt, l4.nextOffset + hxk_PktGetLargeTcpPacketMss(pkt), &segs);
  if (st != HXK_OK) {
    GLOG(0, "Failed to split TSO pkt: %s\n", hxk_StatusToString(st));
    return st;
  }
  HXK_ReturnStatus last = HXK_OK;
  while (hxk_Pkt* s = hxk_PktListPopFirstPkt(&segs)) {
    HXK_ReturnStatus c = hxk_PktComputeAndInsertL4Csum(s);
    if (c != HXK_OK) {
      GLOG(0, "Failed to checksum segment: %s\n", hxk_StatusToString(c));
      // The segment has already left segs and will not reach out, so it must be released here. The
      // loop goes on with the others.
      hxk_PktRelease(s);
      last = c;
      continue;
    }
    hxk_PktListAppendPkt(out, s);
  }
  // A checksum failure is returned only if out is empty at the end; packets that were in out
  // before the call count as well.
  if (hxk_PktListIsEmpty(out)) return last;
  return HXK_OK;
}

}  // extern "C"
