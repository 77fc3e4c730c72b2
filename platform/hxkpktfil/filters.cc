// An agent's filters as the platform's per-vNIC filters see them: made and
// destroyed by the platform, asked of the agent, and the frames between.
#include <cstring>

#include "hxk/pkt.h"
#include "hxk/pkt_host.h"
#include "platform/hxkpktfil/server_impl.h"

namespace hxk::pktfil {

namespace {

// Connects the platform's per-vNIC filter callbacks to messages on an agent's connection. Create,
// save and restore callbacks block in Ask until the agent replies, while destroy and configuration
// changes are sent without waiting. Frames go out through ProcessPackets, by ring device if one is
// attached and otherwise by socket, and come back through OnInject on the reader thread. The
// `filters_` map owns the filters under `filterMu_`; the platform holds raw pointers to them,
// which are valid until DestroyFilter.
constexpr uint32_t kFilterIdLimit = 0x10000;  // ids stay 16-bit, see the ioctl device

template <typename T>
void Put(PktfilMsg* m, uint32_t tlv, const T& v) {
  std::memcpy(m->value[tlv - PKFT_FIRST], &v, sizeof v);
}

// The platform's parameter length leaves out the NUL and the message field includes it. If these
// drifted apart, ConfigOf would cut values short or index past the array.
static_assert(kFilterParamsMax == PKTFIL_CONFIG_PARAMS && kFilterParamLengthMax + 1 == PKTFIL_CONFIG_PARAM_LEN);

// Starts from zeros and copies a value only when its call succeeds, so something the platform
// cannot tell stays 0 and never picks up the previous contents of `v`.
PktfilFilterConfig ConfigOf(hxk_PktfilHandle h) {
  PktfilFilterConfig c{};
  uint32_t v = 0;
  if (hxk_PktfilGetEndPointType(h, &v) == HXK_OK) c.endpointType = v;
  if (hxk_PktfilGetFailurePolicy(h, &v) == HXK_OK) c.failurePolicy = v;
  // The agent reads parameters by position: each one's value, cut to its
  // field; one not there stays empty.
  char name[PKTFIL_CONFIG_PARAM_LEN];
  for (uint32_t i = 0; i < PKTFIL_CONFIG_PARAMS; ++i)
    hxk_PktfilGetConfigParam(h, i, name, sizeof name, c.params[i], sizeof c.params[i]);
  if (c.endpointType == PKTFIL_ENDPOINT_VNIC) {
    if (hxk_PktfilGetVnicIndex(h, &v) == HXK_OK) c.vnicIndex = uint16_t(v);
    // `uuidSet` tells the agent whether a UUID is there at all. The buffer is zeroed on failure,
    // in case the call had written part of it.
    if (hxk_PktfilGetVMUUID(h, c.vmUuid, sizeof c.vmUuid) == HXK_OK) c.uuidSet = 1;
    else std::memset(c.vmUuid, 0, sizeof c.vmUuid);
  }
  return c;
}

// `client` is the Conn passed when the fast path was registered, and `data` is the Filter that
// CreateFilter stored; the casts depend on both.
Conn* ConnOf(void* client) { return static_cast<Conn*>(client); }
Filter* FilterOf(void* data) { return static_cast<Filter*>(data); }

HXK_ReturnStatus OpCreate(void* client, hxk_PktfilHandle h, void** data, int) {
  return ConnOf(client)->CreateFilter(h, data);
}
HXK_ReturnStatus OpDestroy(void* data) { return FilterOf(data)->conn->DestroyFilter(FilterOf(data)); }
// Reports success whatever happened to the frames; the result is in the list, which keeps those
// that are to pass.
HXK_ReturnStatus OpProcess(void* data, hxk_PktList* list, uint32_t dir) {
  FilterOf(data)->conn->ProcessPackets(FilterOf(data), list, dir);
  return HXK_OK;
}
void OpConfigChanged(void* data) { FilterOf(data)->conn->ConfigurationChanged(FilterOf(data)); }

HXK_ReturnStatus OpSavedStateLen(void* data, uint32_t* len) {
  Filter* f = FilterOf(data);
  // The platform asks for the length and then the bytes: one retrieve serves both.
  Msg m(PktfilCreateMsg(nullptr, PKTFIL_K2G_SLOW_PATH_STATE_RETRIEVE_REQUEST, 2, PKFT_FILTERID, 0, PKFT_MSGID, 0));
  if (!m) return HXK_NO_MEMORY;
  Put(m.get(), PKFT_FILTERID, f->id);
  Msg r = f->conn->Ask(std::move(m), PKTFIL_G2K_SLOW_PATH_STATE_RETRIEVE_REPLY);
  if (!r) return HXK_TIMEOUT;
  if (StatusOf(r.get()) != PKTFIL_OK) return HXK_FAILURE;
  uint32_t n = 0;
  const uint8_t* v = ::pktfil::Value(r.get(), PKFT_DATA, &n);
  // Kept on the filter for OpSaveState. A failed retrieve returns earlier and leaves the previous
  // contents alone.
  f->savedState.assign(v, v + n);
  *len = n;
  return HXK_OK;
}

HXK_ReturnStatus OpSaveState(void* data, void* buf, uint32_t* len) {
  Filter* f = FilterOf(data);
  if (len == nullptr || (buf == nullptr && !f->savedState.empty())) return HXK_BAD_PARAM;
  // `*len` is the buffer's size on entry and the bytes written on return. With 300 bytes saved, a
  // size of 256 is refused and the state kept for another try; a size of 512 succeeds and sets it
  // to 300.
  if (*len < f->savedState.size()) return HXK_LIMIT_EXCEEDED;
  if (!f->savedState.empty()) std::memcpy(buf, f->savedState.data(), f->savedState.size());
  *len = uint32_t(f->savedState.size());
  // The state is handed out once: a second call without a new retrieve yields zero bytes.
  f->savedState.clear();
  return HXK_OK;
}

HXK_ReturnStatus OpRestoreState(void* data, const void* buf, uint32_t len) {
  Filter* f = FilterOf(data);
  Msg m(PktfilCreateMsg(nullptr, PKTFIL_K2G_SLOW_PATH_STATE_RESTORE_REQUEST, 4, PKFT_FILTERID, 0, PKFT_MSGID, 0,
                        PKFT_DATA, len, PKFT_STATE_RESTORE_REQUEST, 0));
  if (!m) return HXK_NO_MEMORY;
  Put(m.get(), PKFT_FILTERID, f->id);
  if (len) std::memcpy(m->value[PKFT_DATA - PKFT_FIRST], buf, len);
  m->value[PKFT_STATE_RESTORE_REQUEST - PKFT_FIRST][0] = 1;
  Msg r = f->conn->Ask(std::move(m), PKTFIL_G2K_SLOW_PATH_STATE_RESTORE_REPLY);
  if (!r) return HXK_TIMEOUT;
  return StatusOf(r.get()) == PKTFIL_OK ? HXK_OK : HXK_FAILURE;
}

hxk_PktfilFastPathOps Ops() {
  // Value-initialized, so a callback not set below is null rather than garbage.
  hxk_PktfilFastPathOps ops{};
  ops.createFilter = OpCreate;
  ops.destroyFilter = OpDestroy;
  ops.getSavedStateLen = OpSavedStateLen;
  ops.saveState = OpSaveState;
  ops.restoreState = OpRestoreState;
  ops.processPackets = OpProcess;
  ops.configurationChanged = OpConfigChanged;
  return ops;
}

// A packet message of the frame (and its slow-path metadata) going `dir`.
std::vector<uint8_t> PacketMessage(uint32_t filterId, hxk_Pkt* p, uint32_t dir) {
  const uint32_t frameLen = hxk_PktFrameLenGet(p);
  const void* meta = nullptr;
  uint32_t metaLen = 0;
  // Metadata is optional; a frame without it is sent with a length of 0.
  if (hxk_PktfilPktGetMetadata(p, &meta, &metaLen) != HXK_OK) metaLen = 0;
  PktfilPktHdr h{};
  h.type = PKTFIL_K2G_PACKET;
  // Header, metadata and frame follow each other without gaps: 16 bytes of metadata and a 60-byte
  // frame make the header's length plus 76.
  h.length = ::pktfil::kPktHdrLen + metaLen + frameLen;
  h.filterId = filterId;
  h.code = uint8_t(dir);
  if (hxk_PktIsMustCsum(p)) h.offload |= PKTFIL_PKT_MUST_CSUM;
  if (uint32_t mss = hxk_PktGetLargeTcpPacketMss(p); mss != 0) {
    h.offload |= PKTFIL_PKT_MUST_TSO;
    h.mss = uint16_t(mss);
  }
  h.metadataLen = metaLen;
  h.frameLen = frameLen;
  std::vector<uint8_t> out(h.length);
  std::memcpy(out.data(), &h, sizeof h);
  if (metaLen) std::memcpy(out.data() + sizeof h, meta, metaLen);
  // An empty vector signals that the frame could not be copied; ProcessPackets then treats it as
  // undelivered.
  if (frameLen && hxk_PktCopyBytesOut(out.data() + sizeof h + metaLen, frameLen, 0, p) != HXK_OK) out.clear();
  return out;
}

}  // namespace

void Conn::RegisterFastPath() {
  // Static, so the table outlives this call and is shared by the connections.
  static const hxk_PktfilFastPathOps kOps = Ops();
  hxk_PktfilFastPathHandle fp = nullptr;
  // The filters of vNICs already connected are asked for before this returns.
  if (hxk_PktfilRegisterFastPath(name_.c_str(), 1, 1, 0, &kOps, this, &fp) != HXK_OK) {
    // Only the socket is shut down here; the teardown is left to the reader, because it joins the
    // thread this runs on.
    Shutdown();  // an agent of that name lives in the kernel
    return;
  }
  fastPath_ = fp;
  ready_.store(true);
}

uint32_t Conn::FreeFilterId() {
  // Under filterMu_. The agent finds a filter at (id AND slots - 1): no two
  // live filters may share a slot, and id 0 means none.
  const uint32_t slots = server_->config.filterSlots;
  std::vector<bool> used(slots);
  for (auto& [id, f] : filters_) used[id & (slots - 1)] = true;
  // With 1024 slots there are 64 generations. If slot 2 is the first free one and the counter
  // stands at 5, the id is 5 * 1024 + 2 = 5122, and 5122 & 1023 gives 2 again. Moving the
  // generation on gives a reused slot a different id, so a late message for the old filter is less
  // likely to hit the new one.
  const uint32_t generations = kFilterIdLimit / slots;
  for (uint32_t slot = 0; slot < slots; ++slot) {
    if (used[slot]) continue;
    uint32_t id = (nextGeneration_++ % generations) * slots + slot;
    // Only slot 0 in generation 0 gives 0. The counter has moved on, so the second try gives a
    // nonzero id, provided there are at least two generations; the cap of 32768 slots ensures
    // that.
    if (id == 0) id = (nextGeneration_++ % generations) * slots + slot;
    return id;
  }
  return 0;
}

HXK_ReturnStatus Conn::CreateFilter(hxk_PktfilHandle h, void** data) {
  auto f = std::make_shared<Filter>();
  f->conn = this;
  f->handle = h;
  hxk_PortID port = 0;
  hxk_PktfilGetPortID(h, &port);
  f->port = port;
  const PktfilFilterConfig cfg = ConfigOf(h);
  f->failurePolicy = cfg.failurePolicy;
  {
    std::lock_guard<std::mutex> g(filterMu_);
    if ((f->id = FreeFilterId()) == 0) return HXK_NO_RESOURCES;
    // Entered before the agent is asked, which reserves the slot. `live` is still false, so frames
    // injected for it are dropped until the agent accepts. The lock is released before Ask,
    // because the reader takes it too and must be free to deliver the reply.
    filters_[f->id] = f;
  }
  Msg m(PktfilCreateMsg(nullptr, PKTFIL_K2G_CREATE_FILTER_REQUEST, 4, PKFT_FILTERID, 0, PKFT_MSGID, 0,
                        PKFT_FILTER_CONFIG, 0, PKFT_CREATE_FILTER_REQUEST, 0));
  Msg r;
  if (m) {
    Put(m.get(), PKFT_FILTERID, f->id);
    Put(m.get(), PKFT_FILTER_CONFIG, cfg);
    char* name = reinterpret_cast<char*>(m->value[PKFT_CREATE_FILTER_REQUEST - PKFT_FIRST]);
    hxk_PktfilGetName(h, name, PKTFIL_FILTER_NAME_LEN);  // cut to fit, NUL-padded
    r = Ask(std::move(m), PKTFIL_G2K_CREATE_FILTER_REPLY);
  }
  if (!r || FilterId(r.get()) != f->id || StatusOf(r.get()) != PKTFIL_OK) {
    std::lock_guard<std::mutex> g(filterMu_);
    filters_.erase(f->id);
    // Without a reply, or without memory for the request, the result is a timeout; an unwelcome
    // reply is a failure.
    return r ? HXK_FAILURE : HXK_TIMEOUT;
  }
  f->live.store(true);
  *data = f.get();
  return HXK_OK;
}

HXK_ReturnStatus Conn::DestroyFilter(Filter* f) {
  std::shared_ptr<Filter> keep;
  {
    std::lock_guard<std::mutex> g(filterMu_);
    auto it = filters_.find(f->id);
    if (it == filters_.end()) return HXK_OK;
    // Holds the filter through the rest of the function; erasing the map entry could otherwise
    // free `f` before its id is read below.
    keep = it->second;
    filters_.erase(it);
  }
  // A reader that already found this filter checks `live` before injecting.
  keep->live.store(false);
  Msg m(PktfilCreateMsg(nullptr, PKTFIL_K2G_FILTER_DESTROYED_NOTIFICATION, 1, PKFT_FILTERID, 0));
  if (m) {
    Put(m.get(), PKFT_FILTERID, f->id);
    Send(m.get());
  }
  return HXK_OK;
}

void Conn::ProcessPackets(Filter* f, hxk_PktList* list, uint32_t dir) {
  hxk_PktList pass;
  hxk_PktListInit(&pass);
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
    std::vector<uint8_t> msg = PacketMessage(f->id, p, dir);
    ShmDevice* ring = shm.load();
    // An attached ring is used alone: when it cannot take the frame, the socket is not tried
    // instead.
    if (!msg.empty() && (ring ? ring->Deliver(msg) : SendPacket(msg))) {
      server_->delivered.fetch_add(1);
      hxk_PktRelease(p);  // the agent's copy goes on, or not, as it decides
    } else if (f->failurePolicy != 0) {
      hxk_PktListAppendPkt(&pass, p);
    } else {
      server_->dropped.fetch_add(1);
      hxk_PktRelease(p);
    }
  }
  // The loop has emptied `list`, so it now holds the passed frames in their original order.
  hxk_PktListAppend(list, &pass);
}

void Conn::ConfigurationChanged(Filter* f) {
  Msg m(PktfilCreateMsg(nullptr, PKTFIL_K2G_CONFIGURATION_CHANGED_NOTIFICATION, 2, PKFT_FILTERID, 0,
                        PKFT_FILTER_CONFIG, 0));
  if (!m) return;
  const PktfilFilterConfig cfg = ConfigOf(f->handle);
  // Atomic because ProcessPackets may read the policy on another thread. It takes effect here
  // without waiting for the agent.
  f->failurePolicy.store(cfg.failurePolicy);
  Put(m.get(), PKFT_FILTERID, f->id);
  Put(m.get(), PKFT_FILTER_CONFIG, cfg);
  Send(m.get());
}

void Conn::OnInject(const PktfilMsg* m) {
  Injected in;
  std::shared_ptr<Filter> f;
  // The filter must exist and be live, and the code must be one of two directions, since it is
  // passed on as the direction below. A frame failing this is counted and dropped, but the
  // connection stays up.
  if (!ParseInjected(m, &in) || !(f = FindFilter(in.filterId)) || !f->live.load() ||
      (in.code != kCodeToVnic && in.code != kCodeToSwitch)) {
    server_->dropped.fetch_add(1);
    return;
  }
  hxk_Pkt* p = hxk::net::PacketFromBytes(in.frame);
  if (p == nullptr) {
    server_->dropped.fetch_add(1);
    return;
  }
  if (in.offload & PKTFIL_PKT_MUST_CSUM) hxk_PktSetMustCsum(p);
  // Segmentation needs a segment size, so the flag is ignored when the size is 0.
  if ((in.offload & PKTFIL_PKT_MUST_TSO) && in.mss != 0) hxk_PktSetLargeTcpPacket(p, in.mss);
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, p);
  server_->injected.fetch_add(1);
  // `f` keeps the filter object alive through this call, even if the platform destroys the filter
  // meanwhile.
  hxk_PktfilIssuePackets(f->handle, &list, in.code);
}

}  // namespace hxk::pktfil
