// Application messages and the framed send loop with its back-off.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mpa/busclient/client.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

constexpr size_t kMessageIdBuffer = 64;

// Clearing all 64 bytes first leaves a final zero whatever the id's length; an id of 70 characters
// is cut to 63. The caller's buffer must therefore hold 64 bytes even for a short id.
void CopyMessageId(const std::string& id, char* out) {
  std::memset(out, 0, kMessageIdBuffer);
  std::memcpy(out, id.data(), std::min(id.size(), kMessageIdBuffer - 1));
}

}  // namespace

// Builds the document, sends it through SendBSON and turns a socket exception into a status.
// messageIdOut is written whenever SendBSON returns, whatever its result, and left alone when
// building fails or the socket throws.
int MpaLibClient::SendMessage(const rmqClientMessage* message, const std::string& sessionId,
                              char* messageIdOut) {
  if (message == nullptr) return MPAERR_RMQCLIENTLIB_INVALID_ARGUMENT;
  const std::string seqId = GenerateSeqId();
  BSON document;
  const int built = BuildAppMessageDocument(*message, appType_, seqId, sessionId, logPrefix_, document);
  if (built < 0) return built;
  MPA_LOG(OZN_DEBUG).put("%sClient %s sending message", logPrefix_, appType_.c_str());
  // The message id is made only for a caller or a log line that takes it.
  MPA_LOG(OZN_DEBUG).put("Sending message id: %s for client %s", GenerateMsgId(sessionId, seqId).c_str(),
                         appType_.c_str());
  int result = 0;
  try {
    result = SendBSON(document);
  } catch (const SocketException& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA122")
        .put("%sSocket Send exception for client (%s): %s\n", logPrefix_, appType_.c_str(), e.what());
    return MPAERR_RMQCLIENTLIB_SEND_FAILED;
  }
  if (messageIdOut != nullptr) CopyMessageId(GenerateMsgId(sessionId, seqId), messageIdOut);
  return result;
}

int MpaLibClient::SendBSON(const BSON& document) {
  const uint8_t* data = document.GetData();
  if (data == nullptr) return MPAERR_RMQCLIENTLIB_NULL_DATA;
  if (!document.IsDone()) return MPAERR_RMQCLIENTLIB_INVALID_BSON;
  const int size = document.GetSize();
  if (size < 1) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1506").put("%sInvalid Len of BSON Object %d\n", logPrefix_, size);
    return MPAERR_RMQCLIENTLIB_INVALID_LENGTH;
  }
  // The size is at least 1 here, so the cast cannot wrap; a 100-byte document makes a 104-byte
  // frame.
  const size_t total = static_cast<size_t>(size) + kFramePrefixSize;
  std::unique_ptr<uint8_t, decltype(&std::free)> frame(static_cast<uint8_t*>(std::malloc(total)),
                                                         &std::free);
  if (!frame) return MPAERR_RMQCLIENTLIB_NO_MEMORY;
  WriteFrame(data, static_cast<uint32_t>(size), frame.get());

  // Held until the whole frame is out, sleeps included, so that another sender cannot put its
  // bytes between two parts of this frame. The frame is built before the lock to keep that time
  // short.
  std::lock_guard<std::recursive_mutex> lock(clientMutex_);
  if (!socket_) return MPAERR_RMQCLIENTLIB_SEND_FAILED;
  const unsigned limit = StalledSendLimit();
  size_t sent = 0;
  unsigned tries = 0;
  int result = 0;
  try {
    while (sent < total) {
      const size_t n = socket_->SendAll(frame.get() + sent, total - sent);
      // Saved at once, because the log call below may change errno.
      const int err = errno;
      MPA_LOG(OZN_DEBUG).put("%sSend returned %zu Err No %d, While Sending Len %zu after %u tries\n",
                             logPrefix_, n, err, total - sent, tries);
      if (n > 0) {
        sent += n;
        // Only stalls in a row count towards the limit; any progress starts the count again.
        tries = 0;
        continue;
      }
      // These two codes mean a full buffer that may drain, so only they are retried.
      if (err != ENOBUFS && err != EAGAIN) {
        result = MPAERR_RMQCLIENTLIB_SEND_FAILED;
        break;
      }
      // With a limit of 3 there are three sleeps, and the fourth stalled send in a row ends the
      // loop.
      if (tries >= limit) {
        // The agent has stopped reading: this client is given up (its
        // application gets the close record) rather than the process.
        MPA_LOG(OZN_INFO).put("%sSend returned %zu Err No %d, While Sending Len %zu after %u tries\n",
                              logPrefix_, n, err, total - sent, tries);
        MPA_LOG(OZN_INFO).put("%sGiving up :: problem while sending data from app to MPA.", logPrefix_);
        result = MPAERR_RMQCLIENTLIB_SEND_FAILED;
        break;
      }
      // Counted before the sleep, so the first wait is computed for try 1 rather than 0.
      ++tries;
      ::usleep(GetSafeUSleepTime(250, tries));
    }
  } catch (const SocketException& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101").put("%sSocketException: While Sending  %s\n", logPrefix_,
                                                    e.what());
    throw;
  }
  if (result == MPAERR_RMQCLIENTLIB_SEND_FAILED) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA125")
        .put("%sError Sending Data for AppName %s Status %d\n", logPrefix_, appType_.c_str(), result);
  }
  return result;
}

}  // namespace OznMpa
