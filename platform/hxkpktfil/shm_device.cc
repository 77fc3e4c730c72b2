/*
 * Carries frames between the framework and an agent through two memory files that both sides map,
 * one for data pages and one for the control area with its rings. Deliver cuts a message into
 * pages and posts them on the rx ring; ConsumeTx, run by the polling thread and by the doorbell
 * ioctl, gathers the agent's tx descriptors back into packets and passes them to OnTxPacket. A
 * descriptor's own bit marks it as filled and waiting for the other side. The mutex covers ring
 * work, the half-gathered packet and the bound agent, while the page pool locks itself. Indices,
 * lengths and page numbers in the control area can be written by the agent, so they are bounded
 * before use.
 */
#include "platform/hxkpktfil/shm_device.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "hxkuser/hxku.h"
#include "platform/hxk/host.h"
#include "platform/hxkpktfil/server_impl.h"

namespace hxk::pktfil {

using namespace shm;

namespace {

// The longest sleep between looks at the tx ring, for frames sent without a doorbell.
constexpr auto kTxPollEvery = std::chrono::milliseconds(1);
// Also the size of Deliver's page array, so its test against this limit must stay ahead of
// TakeAll.
constexpr uint32_t kMaxFrags = 18;

ShmDevice* DeviceOf(const hxk_CharDevFile* file) { return reinterpret_cast<ShmDevice*>(file->devPriv); }

HXK_ReturnStatus OpIoctl(hxk_CharDevFile* file, uint32_t cmd, uint64_t arg, int32_t* result) {
  return DeviceOf(file)->Ioctl(file, cmd, arg, result);
}
HXK_ReturnStatus OpPoll(hxk_CharDevFile* file, uint32_t* events) { return DeviceOf(file)->Poll(events); }

int MemoryFile(const char* name, uint64_t size) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd >= 0 && ::ftruncate(fd, off_t(size)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Release order makes the page number and frame bytes written earlier visible to whoever sees the
// new word.
void Store(uint32_t* w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_RELEASE); }

}  // namespace

HXK_ReturnStatus ShmDevice::Start() {
  const std::string name = "pktfilk_shm_" + std::to_string(index_);
  dataFd_ = MemoryFile(name.c_str(), kDataSize);
  ctlFd_ = MemoryFile(name.c_str(), kCtlSize);
  // Whichever file was made is closed by the destructor.
  if (dataFd_ < 0 || ctlFd_ < 0) return HXK_NO_MEMORY;
  void* d = ::mmap(nullptr, kDataSize, PROT_READ | PROT_WRITE, MAP_SHARED, dataFd_, 0);
  void* c = ::mmap(nullptr, kCtlSize, PROT_READ | PROT_WRITE, MAP_SHARED, ctlFd_, 0);
  if (d == MAP_FAILED || c == MAP_FAILED) {
    // Unmapped here because data_ and ctl_ are not set yet, so the destructor would not know of
    // these mappings.
    if (d != MAP_FAILED) ::munmap(d, kDataSize);
    if (c != MAP_FAILED) ::munmap(c, kCtlSize);
    return HXK_NO_MEMORY;
  }
  data_ = static_cast<uint8_t*>(d);
  ctl_ = static_cast<uint8_t*>(c);
  if (!fourByte()) {
    *Field<uint16_t>(offsetof(Control, rxSize)) = kRingSize;
    *Field<uint16_t>(offsetof(Control, txSize)) = kRingSize;
    *Field<uint16_t>(offsetof(Control, rxRingOffset)) = kRxRingOffset;
    *Field<uint16_t>(offsetof(Control, txRingOffset)) = kTxRingOffset;
  }
  static const hxk_CharDevOps kOps = {nullptr, nullptr, OpIoctl, OpPoll};
  // Registered only once both areas are mapped, since ioctls and polls may use them from then on.
  if (HXK_ReturnStatus st = hxk_CharDevRegister(0, name.c_str(), &kOps, nullptr, reinterpret_cast<uint64_t>(this), &dev_);
      st != HXK_OK)
    return st;
  tx_ = std::thread([this] { TxLoop(); });
  return HXK_OK;
}

// The order matters: the tx thread reads both areas, and so do the device's ioctl and poll, so the
// thread is joined and the device unregistered before anything is unmapped.
ShmDevice::~ShmDevice() {
  stop_.store(true);
  if (tx_.joinable()) tx_.join();
  if (dev_ != nullptr) hxk_CharDevUnregister(dev_);
  if (data_) ::munmap(data_, kDataSize);
  if (ctl_) ::munmap(ctl_, kCtlSize);
  for (int fd : {dataFd_, ctlFd_})
    if (fd >= 0) ::close(fd);
}

ShmDevice::Entry ShmDevice::Read(uint32_t ring, uint16_t i) {
  // The word is loaded once, so the length and flags of an Entry belong together even if the agent
  // rewrites the descriptor meanwhile.
  const uint32_t w = Load(OwnWord(ring, i));
  if (fourByte())
    return {uint16_t(w & kShortPageMask), (w >> kShortLenShift) & kLenMask, (w & kShortOwn) != 0,
            (w & kShortEop) != 0, (w & kShortTrash) != 0};
  const uint16_t page = *reinterpret_cast<const uint16_t*>(ctl_ + ring + i * descSize_);
  return {page, w & kLenMask, (w & kOwn) != 0, (w & kEop) != 0, (w & kTrash) != 0};
}

void ShmDevice::Post(uint32_t ring, uint16_t i, uint16_t page, uint32_t len, bool eop) {
  if (fourByte()) {
    // Page, length and flags share one word here, so a single store publishes them all.
    Store(OwnWord(ring, i), page | (len << kShortLenShift) | (eop ? kShortEop : 0) | kShortOwn);
    return;
  }
  *reinterpret_cast<uint16_t*>(ctl_ + ring + i * descSize_) = page;
  // The own bit goes out last, after the page number, or the reader could take a descriptor with a
  // stale page.
  Store(OwnWord(ring, i), len | (eop ? kEop : 0) | kOwn);
}

void ShmDevice::HandBack(uint32_t ring, uint16_t i) { Store(OwnWord(ring, i), Load(OwnWord(ring, i)) & ~ownBit_); }

// Copies a piece of the Ethernet header and message seen as one run of bytes, with off counted
// from the header's start. The first page thus gets the header and then the message from byte 0;
// the second, at off kPage, starts at message byte kPage - kEthLen.
void ShmDevice::CopyFrame(uint8_t* to, size_t off, size_t len, const std::vector<uint8_t>& message) {
  if (off < kEthLen) {
    const size_t head = std::min<size_t>(kEthLen - off, len);
    std::memcpy(to, kEthHeader + off, head);
    to += head;
    len -= head;
    off = kEthLen;
  }
  if (len > 0) std::memcpy(to, message.data() + (off - kEthLen), len);
}

// Delivers the whole message or nothing: every descriptor and page it needs is secured before the
// first one is posted. False means no agent is bound, the message is too long, or descriptors or
// pages are short.
bool ShmDevice::Deliver(const std::vector<uint8_t>& message) {
  const size_t total = kEthLen + message.size();
  // Rounded up: a total of kPage bytes takes one page, kPage + 1 takes two.
  const uint32_t n = uint32_t((total + kPage - 1) / kPage);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!conn_ || n > kMaxFrags) return false;
    const uint16_t size = layout_.ringSize;
    uint16_t* kidx = Field<uint16_t>(layout_.rxKernelIdx);
    // The index is in memory the agent can write: taken modulo the ring.
    const uint16_t at = *kidx % size;
    for (uint32_t k = 0; k < n; ++k)
      if (Owned(layout_.rxRing, uint16_t((at + k) % size))) return false;  // no room
    uint16_t pages[kMaxFrags];
    // The last step that can fail, placed after the ring test so that a full ring costs the pool
    // no pages.
    if (!pool_.TakeAll(n, pages)) return false;
    for (uint32_t k = 0; k < n; ++k) {
      const size_t off = size_t(k) * kPage, len = std::min<size_t>(kPage, total - off);
      CopyFrame(data_ + size_t(pages[k]) * kPage, off, len, message);
      Post(layout_.rxRing, uint16_t((at + k) % size), pages[k], uint32_t(len), k + 1 == n);
    }
    *kidx = uint16_t((at + n) % size);
    __atomic_add_fetch(Field<uint64_t>(layout_.rxKernelCnt), n, __ATOMIC_RELEASE);
    if (!WakeReader()) return true;
  }
  // Outside the lock, since a woken reader's Poll takes the same mutex.
  hxk_CharDevWakePollers(dev_);
  return true;
}

bool ShmDevice::WakeReader() {
  // While the switch is on the reader is draining the ring: it is woken only
  // once more than the threshold's descriptors wait for it.
  if (!layout_.thresholds || __atomic_load_n(Field<uint32_t>(offsetof(Control, rxThresholdOn)), __ATOMIC_ACQUIRE) == 0)
    return true;
  const uint32_t threshold = __atomic_load_n(Field<uint32_t>(offsetof(Control, rxThreshold)), __ATOMIC_ACQUIRE);
  const uint64_t waiting = __atomic_load_n(Field<uint64_t>(layout_.rxKernelCnt), __ATOMIC_ACQUIRE) -
                           __atomic_load_n(Field<uint64_t>(layout_.rxUserCnt), __ATOMIC_ACQUIRE);
  // With a threshold of 8, a kernel count of 100 and a user count of 92 leave 8 waiting and wake
  // nobody; the next descriptor makes 9 and does.
  return waiting > threshold;
}

void ShmDevice::Detach(const Conn* conn) {
  std::lock_guard<std::mutex> g(mu_);
  // Compared first, so an agent going away cannot unbind a ring that is another's by now.
  if (conn_.get() == conn) conn_.reset();
}

// Drains the tx ring under the lock but handles the packets after releasing it, because OnTxPacket
// locks the same mutex for a token frame and would deadlock.
void ShmDevice::ConsumeTx() {
  std::vector<std::vector<uint8_t>> packets;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> g(mu_);
    uint16_t* kidx = Field<uint16_t>(layout_.txKernelIdx);
    for (;;) {
      const uint16_t i = *kidx % layout_.ringSize;
      const Entry e = Read(layout_.txRing, i);
      if (!e.own) break;
      // Capped at a page, so the copy below stays inside the page whatever length the descriptor
      // gives.
      const uint32_t len = std::min(e.len, kPage);
      if (!e.trash && e.page != 0 && e.page < kPages) {
        assembling_.insert(assembling_.end(), data_ + size_t(e.page) * kPage, data_ + size_t(e.page) * kPage + len);
      }
      // The page comes back with its descriptor, even a trash one whose bytes are skipped.
      pool_.Give(e.page);
      // Only after the bytes are copied out, as the agent may refill the descriptor from here on.
      HandBack(layout_.txRing, i);
      *kidx = uint16_t((i + 1) % layout_.ringSize);
      __atomic_add_fetch(Field<uint64_t>(layout_.txKernelCnt), 1, __ATOMIC_RELEASE);
      // Without an end mark the pieces stay in assembling_, so a packet of three descriptors may
      // arrive two in one pass and one in the next.
      if (e.eop && !e.trash) {
        packets.push_back(std::move(assembling_));
        assembling_.clear();
      }
    }
    conn = conn_;
  }
  for (auto& p : packets) OnTxPacket(p, conn);
}

void ShmDevice::OnTxPacket(const std::vector<uint8_t>& bytes, const std::shared_ptr<Conn>& conn) {
  if (bytes.size() < kEthLen + ::pktfil::kMsgHdrLen) return;
  std::span<const uint8_t> msg(bytes.data() + kEthLen, bytes.size() - kEthLen);
  uint32_t type;
  std::memcpy(&type, msg.data(), 4);
  // Handled ahead of the message codec's path, which accepts only injected frames. The
  // registration id finds the agent and the token word must match it.
  if (type == PKTFIL_G2K_FAULTER_TOKEN && msg.size() >= sizeof(FaulterToken)) {
    FaulterToken t;
    std::memcpy(&t, msg.data(), sizeof t);
    auto owner = server_->ByRegistration(t.registrationId);
    if (!owner || owner->tokenWord() != t.tokenWord) return;
    owner->tokenSeen.store(true);
    // A ring that has no connect is the agent's from its token on.
    std::lock_guard<std::mutex> g(mu_);
    // A ring already bound keeps its agent; the token then only marks tokenSeen.
    if (!conn_) {
      conn_ = owner;
      owner->shm.store(this);
    }
    return;
  }
  Msg m(::pktfil::MsgFromBytes(msg));
  if (!conn || !m || type != PKTFIL_G2K_INJECT_PACKET) {
    server_->dropped.fetch_add(1);
    return;
  }
  conn->OnInject(m.get());
}

void ShmDevice::TxLoop() {
  hxk::Host::Scope scope(*server_->host);
  while (!stop_.load()) {
    ConsumeTx();
    std::this_thread::sleep_for(kTxPollEvery);
  }
}

HXK_ReturnStatus ShmDevice::Connect(uint64_t arg) {
  ConnectRequest q;
  if (HXK_ReturnStatus st = hxk_CopyFromUser(&q, arg, sizeof q); st != HXK_OK) return st;
  auto c = server_->ByRegistration(q.registrationId);
  // The second id is the low 16 bits of the first: registration 0x30005 goes with 5.
  if (!c || q.gricomId != c->gricomId()) return HXK_NO_PERMISSION;
  {
    std::lock_guard<std::mutex> g(mu_);
    // One agent's ring at a time: another's stays until that agent goes.
    if (conn_ && conn_ != c) return HXK_BUSY;
    conn_ = c;
  }
  c->shm.store(this);
  return HXK_OK;
}

HXK_ReturnStatus ShmDevice::Reserve(uint64_t arg) {
  Reservation r;
  if (HXK_ReturnStatus st = hxk_CopyFromUser(&r, arg, sizeof r); st != HXK_OK) return st;
  const int32_t want = r.count;
  if (want < 0) return HXK_BAD_PARAM;
  Reservation out{};
  int32_t got = 0;
  // The limit is tested before Take, so no page leaves the pool without a place in the reply. With
  // 3 pages held and 8 wanted, the agent gets at most 3 and still HXK_OK; unused entries stay 0,
  // which is no page.
  for (uint16_t page; got < std::min(want, kReserveMax) && (page = pool_.Take()) != 0;) out.pages[got++] = page;
  out.count = got;
  return hxk_CopyToUser(arg, &out, sizeof out);
}

HXK_ReturnStatus ShmDevice::Map(uint64_t arg) {
  HxkuMapRequest q;
  if (HXK_ReturnStatus st = hxk_CopyFromUser(&q, arg, sizeof q); st != HXK_OK) return st;
  // The offset picks the area as if control followed data: 0 for data, kDataSize for control.
  // Other offsets, or a length beyond the area, match neither.
  int fd = q.offset == 0 && q.length <= kDataSize ? dataFd_ : q.offset == kDataSize && q.length <= kCtlSize ? ctlFd_ : -1;
  if (fd < 0 || q.length == 0) return HXK_BAD_PARAM;
  if (HXK_ReturnStatus st = hxk_CharDevMapUser(fd, q.length, &q.address); st != HXK_OK) return st;
  return hxk_CopyToUser(arg, &q, sizeof q);
}

HXK_ReturnStatus ShmDevice::TakeOnePage(uint64_t arg, int32_t* result) {
  if (arg != 1) return HXK_BAD_PARAM;
  const uint16_t page = pool_.Take();
  // Page 0 is never handed out, so it can stand for an empty pool.
  if (page == 0) return HXK_NO_RESOURCES;
  *result = page;
  return HXK_OK;
}

HXK_ReturnStatus ShmDevice::Ioctl(hxk_CharDevFile*, uint32_t cmd, uint64_t arg, int32_t* result) {
  *result = 0;
  switch (cmd) {
    case kFormat:
      if (fourByte()) return HXK_NOT_SUPPORTED;
      *result = connectable_ ? kFormatDirect : kFormatByToken;
      return HXK_OK;
    case HXKU_IOCTL_MAP: return Map(arg);
    case kConnect:
      if (!connectable_) return HXK_INVALID_IOCTL;
      return Connect(arg);
    case kTakePage:
      if (!fourByte()) return HXK_INVALID_IOCTL;
      return TakeOnePage(arg, result);
    case kReserve: return Reserve(arg);
    case kReturnPage:
      pool_.Give(uint16_t(arg));
      return arg < kPages ? HXK_OK : HXK_BAD_PARAM;
    // Drains in the caller's own thread, without waiting for the next poll.
    case kDoorbell: ConsumeTx(); return HXK_OK;
    default: return HXK_INVALID_IOCTL;
  }
}

HXK_ReturnStatus ShmDevice::Poll(uint32_t* events) {
  std::lock_guard<std::mutex> g(mu_);
  // Looks at the descriptor the reader will take next; the index is the agent's to write, hence
  // the modulo.
  const uint16_t i = *Field<uint16_t>(layout_.rxUserIdx) % layout_.ringSize;
  *events = Owned(layout_.rxRing, i) ? HXK_POLL_IN : 0;
  return HXK_OK;
}

}  // namespace hxk::pktfil
