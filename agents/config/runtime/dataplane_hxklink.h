// Kernel socket link: the agent's end of a named control-plane channel of a
// kernel module (hxklink family 27, connected by channel name). Messages both
// ways carry a 4-byte header:
//   0  u16 BE  message type (the applications' business)
//   2  u16 BE  total length, header included (so at most 65535 bytes)
// A transmit loop sends the queued buffers, a receive loop hands every whole
// message to the packet handler, and a monitor checks the link every 5 s and
// opens it again after a failure. With SetCallerSends, a buffer that finds
// the queue empty goes out on the caller's thread without waiting (what the
// socket does not take at once is queued, in order), sparing a round trip
// through the transmit loop to applications that wait for the answer.
//
// Each opening of the socket is one generation. The loops work on their own
// duplicate of the descriptor of the generation they saw, so a close never
// leaves them reading or writing a descriptor number that was reused; a
// failure they meet closes only the generation it happened on.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <cstdint>
#include <string>

#include "agents/config/runtime/async_timer.h"
#include "agents/config/runtime/dataplane_link.h"
#include "agents/config/runtime/msg_queue.h"

namespace CfgAgent {

class DataplaneHxklink : public DataplaneLink {
 public:
  static constexpr int AF_HXKLINK = 27;
  static constexpr uint64_t MONITOR_INTERVAL_US = 5000000;
  static constexpr size_t ADDRESS_LEN = 110;
  static constexpr size_t MAX_NAME_LEN = 107;
  static constexpr size_t TX_BATCH = 64;

  DataplaneHxklink(const std::string& linkName, const PacketHandler& packetHandler,
                   const LinkStatusHandler& linkStatusHandler, const HealthCheck& healthCheck,
                   unsigned int bufferSize);
  ~DataplaneHxklink() override;

  bool Start() override;
  // Closes the link and cancels the monitor; Reopen starts it again.
  void Stop() override;
  void Reopen() override;
  // Never waits: the transmit queue has no limit. False (the buffer freed)
  // once the link is closed for good.
  bool Send(unsigned char* buffer) override;
  // Before Start.
  void SetCallerSends(bool on) { callerSends_ = on; }
  void Close() override;

  void OpenLink();
  void CloseLink() { CloseGeneration(0); }
  void LinkMonitorTimerHandler();
  void HxkLinkTxLoop();
  void HxkLinkRxLoop();

  bool connected() const { return connected_; }
  const std::string& name() const { return linkName; }
  // The 110-byte address: family (host order) at 0, the name's first 107
  // characters from byte 2, the rest zero.
  static void BuildAddress(const std::string& name, unsigned char (&address)[ADDRESS_LEN]);

  // One message of the stream `fd`: kMessage with its bytes (malloc'd, the
  // caller frees them) and length; kEnded when the stream ends or fails
  // before the message is whole (`last` the last read's result); kBroken
  // for a header whose length does not cover it (`length` set).
  enum class Read { kMessage, kEnded, kBroken };
  static Read ReadMessage(int fd, unsigned char** message, uint16_t* length, ssize_t* last);

 private:
  using Lock = std::unique_lock<std::mutex>;
  void OpenLinkLocked();
  // Closes the link if it is open in `generation` (0: whatever is open).
  void CloseGeneration(uint64_t generation);
  void CloseLocked(uint64_t generation);
  // A duplicate of the open descriptor and its generation, waiting while the
  // link is closed (in steps of at most 5 s); -1 once the loops must end.
  int AcquireDescriptor(const std::atomic<bool>& running, uint64_t* generation);
  // The transmit loop's duplicate: `current` while its opening lasts, else a
  // new one (the old one closed).
  int TxDescriptor(int current, uint64_t* generation);
  bool Current(uint64_t generation);
  // Reads `len` bytes; false on end of stream or an error (interruptions
  // are repeated).
  static bool ReceiveAll(int fd, unsigned char* buf, size_t len, ssize_t* last);
  void ReceiveMessages(int fd, uint64_t generation);
  // Under sendLock_ with nothing queued: true once the buffer is sent (and
  // freed); false to queue it, a part already sent noted in carry_.
  bool SendOnCaller(unsigned char* buffer);
  // A duplicate of the open descriptor for SendOnCaller, or -1 (the link
  // closed, or its lock busy: callers may hold locks its status handler takes).
  int CallerDescriptor();
  // The transmit loop's view of a buffer SendOnCaller began: how much of it
  // is left, or 0 when it has to be dropped (its link closed since).
  size_t CarryLeft(const unsigned char* buffer, uint64_t generation);

  std::string linkName;
  unsigned int bufferSize;
  int fd = -1;
  std::atomic<bool> connected_{false};
  std::atomic<bool> rxRunning{true};
  std::atomic<bool> txRunning{true};
  MsgQueue<unsigned char, FreeDeleter> txQueue;
  boost::shared_ptr<AsyncTimer<DataplaneHxklink>> monitorTimer;
  uint64_t generation_ = 0;     // under linkLock
  std::atomic<uint64_t> openGeneration_{0};  // the open generation, 0 while closed
  uint64_t monitorEpoch_ = 0;   // under linkLock; a monitor pass re-arms only its own epoch
  std::condition_variable stateChanged_;
  int wakeFd_ = -1;  // readable once the link is closed for good

  // Caller sends. sendLock_ orders them with the queue: a caller sends only
  // while no buffer is queued or in the transmit loop's hands (queued_).
  bool callerSends_ = false;
  std::mutex sendLock_;
  size_t queued_ = 0;        // under sendLock_
  int callerFd_ = -1;        // under sendLock_
  uint64_t callerGeneration_ = 0;
  struct Carry {
    const unsigned char* buffer = nullptr;
    size_t sent = 0;
    uint64_t generation = 0;
  } carry_;                  // under sendLock_; the queue's first buffer when set
};

}  // namespace CfgAgent
