// One application's connection to the agent: connects and registers, sends
// each message record as one frame with back-off, reassembles the frames
// that arrive and hands each document to the application's callback, and
// tells the application with a close record when the connection ends. Its
// concerns sit in files of their own:
//   client.cc          connect and register, close, identifiers
//   client_send.cc     application messages and the framed send loop
//   client_receive.cc  reads, reassembly and delivery
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mpa/busclient/bson_document.h"
#include "mpa/busclient/bus_message.h"
#include "mpa/busclient/frame.h"
#include "mpa/busclient/socket.h"

namespace OznMpa {

enum RmqConnectionType : int {
  RMQ_NET_CLIENT = 1,
  RMQ_GRICOM_CLIENT = 2,
  RMQ_NET_HOST_CLIENT = 3,
  RMQ_GRICOM_HOST_CLIENT = 4,
};

// Bytes taken from the socket per read.
inline constexpr size_t kReceiveChunk = 2000;
// Consecutive send attempts without progress after which a client is given
// up (about ten minutes at the 25 ms ceiling of the back-off).
inline constexpr unsigned kDefaultStalledSendLimit = 24000;

// The stalled-send limit of every client of the process.
void SetStalledSendLimit(unsigned attempts);
unsigned StalledSendLimit();

class MpaLibClient {
 public:
  MpaLibClient();
  MpaLibClient(const std::string& appType, int connType, rmqClientCallback callback);
  virtual ~MpaLibClient();
  MpaLibClient(const MpaLibClient&) = delete;
  MpaLibClient& operator=(const MpaLibClient&) = delete;

  // Reads what arrived and delivers complete documents; negative when the
  // connection failed or its peer closed.
  virtual int OnMessageReceived();
  virtual int SendMessage(const rmqClientMessage* message, const std::string& sessionId,
                          char* messageIdOut);
  virtual int Close(bool notify);
  // Connects (port is decimal text) and registers; the cookie id is the
  // descriptor, -1 on failure.
  virtual int Init(const char* host, const char* port, const bson* headers, int& cookieId);
  virtual int GetSocketHandle();
  virtual int GetUnsafeSocketHandle();
  virtual std::string GetSessionId() const;
  virtual void InitSocket();
  virtual int SendRegMessage(const bson* headers);

  std::string GenerateSessionId() const;
  int SendBSON(const BSON& document);
  // Feeds received bytes into the reassembly; one status per step that
  // finished something (0 or a negative code).
  std::vector<int> ProcessMessage(const uint8_t* data, size_t length);
  // The same into `results` (cleared first), so a caller reading again and
  // again reuses one vector.
  void ProcessMessage(const uint8_t* data, size_t length, std::vector<int>& results);
  int DoMsgCallback();
  // Forgets the receive state without freeing it (its buffer went to the
  // application).
  void ClearRecvMsgBuffers();

  const std::string& GetAppType() const { return appType_; }

 private:
  // Completes a length prefix from `data`; the bytes taken.
  size_t TakePrefix(const uint8_t* data, size_t available, std::vector<int>& results);
  bool StartDocument(uint32_t length, std::vector<int>& results);
  void DropDocument();

  const char* logPrefix_ = "MPALIBCLIENT: ";
  mutable std::recursive_mutex clientMutex_;
  int connType_ = RMQ_NET_CLIENT;
  rmqClientCallback msgCallback_ = nullptr;
  std::string appType_;
  std::shared_ptr<Socket> socket_;
  std::string sessionId_ = kNullSession;
  // Receive state, touched by the listener thread only.
  uint8_t* recvMsgBuffer_ = nullptr;
  uint32_t bufferRead_ = 0;
  uint32_t bufferToRead_ = 0;
  uint8_t partialHeader_[kFramePrefixSize] = {};
  uint32_t partialLen_ = 0;
  std::vector<int> receiveResults_;
  mutable std::mutex uuidMutex_;
};

// Decimal text of a process-wide counter, "1" first.
std::string GenerateSeqId();
// The back-off before the next send attempt: base times tries (tries capped
// at 100; a base above 5000 counts as 250); 250 when either is 0.
unsigned GetSafeUSleepTime(unsigned base, unsigned tries);

}  // namespace OznMpa
