// The library as a bench's application uses it: the event loop on a thread
// of its own, clients opened against a loopback peer, 1 KiB payloads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "mpa/busclient/message_types.h"
#include "mpa/busclient/rmq_client.h"

namespace OznMpa::bench {

inline const std::string kPayload(1024, 'p');
// A frame of the bare peers: the prefix and about what the library's
// document of kPayload holds.
inline constexpr size_t kBareFrameSize = 4 + 1024 + 180;

class LoopThread {
 public:
  LoopThread() : thread_([] { rmqClient_NETEventLoop(); }) {}
  ~LoopThread() {
    rmqClient_StopNETEventLoop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

 private:
  std::thread thread_;
};

// The cookie id, once the loop has come up.
inline int OpenClient(rmqClientCallback callback, uint16_t port) {
  for (;;) {
    const int cookie = rmqClient_InitNETClientWithDest("bench", "bench", 1, callback, nullptr, port);
    if (cookie >= 0) return cookie;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline rmqClientMessage PayloadMessage(int cookie) {
  rmqClientMessage message{};
  message.msgType = RMQ_CLIENT_PAYLOAD;
  message.cookieId = cookie;
  message.amqpContentType = const_cast<char*>("application/octet-stream");
  message.amqpRoutingKey = const_cast<char*>("to.mp");
  message.payload = reinterpret_cast<uint8_t*>(const_cast<char*>(kPayload.data()));
  message.payloadLen = static_cast<int64_t>(kPayload.size());
  return message;
}

}  // namespace OznMpa::bench
