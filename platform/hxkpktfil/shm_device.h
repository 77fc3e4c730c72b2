// The shared-memory ring device "/dev/pktfilk_shm_N": an agent maps its
// data and control areas, binds the ring to its registration (a connect, or
// its token frame where the device has none), and from
// then on takes its frames from the rx ring and hands injected ones (and its
// faulter token) back on the tx ring.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hxk/chardev.h"
#include "hxk/pktfil_agents.h"
#include "platform/hxkpktfil/page_pool.h"
#include "platform/hxkpktfil/shm_layout.h"

namespace hxk::pktfil {

class Conn;

class ShmDevice {
 public:
  // A 4-byte device refuses its format query, gives pages one at a time and
  // has no connect; an 8-byte one bound by token answers its query with 1
  // and has no connect either. Either becomes an agent's once its token
  // frame comes in on the tx ring.
  ShmDevice(AgentServer::Impl* server, uint32_t index, AgentServerConfig::ShmFormat format)
      : server_(server),
        index_(index),
        connectable_(format == AgentServerConfig::ShmFormat::kDirect),
        layout_(format == AgentServerConfig::ShmFormat::kFourByte ? shm::kLayout4 : shm::kLayout8),
        descSize_(layout_.thresholds ? sizeof(shm::Desc) : sizeof(uint32_t)),
        ownBit_(layout_.thresholds ? shm::kOwn : shm::kShortOwn) {}
  ~ShmDevice();
  HXK_ReturnStatus Start();

  // A packet message onto the rx ring; false when the ring or the pages
  // cannot take it now.
  bool Deliver(const std::vector<uint8_t>& message);
  void Detach(const Conn* conn);

  HXK_ReturnStatus Ioctl(hxk_CharDevFile* file, uint32_t cmd, uint64_t arg, int32_t* result);
  HXK_ReturnStatus Poll(uint32_t* events);

 private:
  HXK_ReturnStatus Connect(uint64_t arg);
  HXK_ReturnStatus Reserve(uint64_t arg);
  HXK_ReturnStatus Map(uint64_t arg);
  HXK_ReturnStatus TakeOnePage(uint64_t arg, int32_t* result);
  bool fourByte() const { return !layout_.thresholds; }
  // The tx ring's posted packets, taken in and acted on.
  void ConsumeTx();
  void OnTxPacket(const std::vector<uint8_t>& bytes, const std::shared_ptr<Conn>& conn);
  void TxLoop();
  // Under mu_.
  bool WakeReader();
  // Bytes [off, off + len) of the frame: the Ethernet header, then the message.
  static void CopyFrame(uint8_t* to, size_t off, size_t len, const std::vector<uint8_t>& message);

  // A descriptor in either format.
  struct Entry {
    uint16_t page;
    uint32_t len;
    bool own, eop, trash;
  };
  uint32_t* OwnWord(uint32_t ring, uint16_t i) {
    return reinterpret_cast<uint32_t*>(ctl_ + ring + i * descSize_ + (descSize_ - sizeof(uint32_t)));
  }
  Entry Read(uint32_t ring, uint16_t i);
  // Fields first, own last.
  void Post(uint32_t ring, uint16_t i, uint16_t page, uint32_t len, bool eop);
  void HandBack(uint32_t ring, uint16_t i);
  bool Owned(uint32_t ring, uint16_t i) { return (Load(OwnWord(ring, i)) & ownBit_) != 0; }
  static uint32_t Load(const uint32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }

  template <typename T>
  T* Field(size_t offset) {
    return reinterpret_cast<T*>(ctl_ + offset);
  }

  AgentServer::Impl* server_;
  uint32_t index_;
  const bool connectable_;
  const shm::Layout layout_;
  const uint32_t descSize_, ownBit_;
  int dataFd_ = -1, ctlFd_ = -1;
  uint8_t* data_ = nullptr;
  uint8_t* ctl_ = nullptr;
  hxk_CharDev dev_ = nullptr;
  std::mutex mu_;
  PagePool pool_{shm::kPages};  // pages the framework holds
  std::vector<uint8_t> assembling_;  // a tx packet's bytes so far
  std::shared_ptr<Conn> conn_;
  std::atomic<bool> stop_{false};
  std::thread tx_;
};

}  // namespace hxk::pktfil
