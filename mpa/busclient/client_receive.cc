// Reads, reassembly of frames split or joined across reads, and delivery of
// each document to the application's callback.
#include <cstdlib>
#include <cstring>

#include "mpa/busclient/client.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

// Makes one pass over the socket: fills a local buffer with what is waiting, up to kReceiveChunk
// bytes, then hands it to ProcessMessage. The lock covers only the reading, so this call no longer
// holds it when the application's callback runs. A negative return stands for a failed socket, a
// peer's close, an empty read or at least one failed document.
int MpaLibClient::OnMessageReceived() {
  MPA_LOG(OZN_DEBUG).put("%sReceived New Message for AppName %s\n", logPrefix_, appType_.c_str());
  uint8_t buffer[kReceiveChunk];
  size_t bytes = 0;
  bool peerClosed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(clientMutex_);
    if (!socket_ || socket_->GetDescriptor() < 0) return MPAERR_RMQCLIENTLIB_GENERIC;
    try {
      // A short read took all the socket held: another recv would only
      // report would-block, and poll wakes the loop for whatever comes next.
      bool wouldBlock = false;
      while (bytes < sizeof buffer && !wouldBlock) {
        const size_t asked = sizeof buffer - bytes;
        const size_t got = socket_->Recv(buffer + bytes, asked, wouldBlock);
        bytes += got;
        if (got < asked) break;
      }
    } catch (const SocketShutdown&) {
      // What came before the peer's close is still delivered.
      peerClosed = true;
    } catch (const SocketException& e) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA122")
          .put("%sSocket Exception while processing recvall on socket %d, for AppName %s: Reason %s\n",
               logPrefix_, GetUnsafeSocketHandle(), appType_.c_str(), e.what());
      return MPAERR_RMQCLIENTLIB_GENERIC;
    }
  }
  // A close that came with no bytes is not an empty read; it goes on to the report at the end.
  if (bytes == 0 && !peerClosed) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA131").put("%sSocket returned %zu bytes read", logPrefix_, bytes);
    return MPAERR_RMQCLIENTLIB_NO_DATA;
  }
  int status = 0;
  if (bytes > 0) {
    // The vector is a member so that its storage is reused from read to read; ProcessMessage
    // empties it first.
    std::vector<int>& results = receiveResults_;
    ProcessMessage(buffer, bytes, results);
    MPA_LOG(OZN_DEBUG).put("%sProcessing %zu message(s)", logPrefix_, results.size());
    for (size_t i = 0; i < results.size(); ++i) {
      // Every failure gets its own log line, while the caller sees one generic status for the
      // whole read.
      if (results[i] >= 0) continue;
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA131")
          .put("%sReturned error code %d when receiving message - chunk index: %zu\n", logPrefix_,
               results[i], i);
      status = MPAERR_RMQCLIENTLIB_GENERIC;
    }
  }
  // Reported after delivery, and in place of any status the documents gave.
  if (peerClosed) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA122")
        .put("%sSocket Exception while processing recvall on socket %d, for AppName %s: Reason %s\n",
             logPrefix_, GetUnsafeSocketHandle(), appType_.c_str(), SocketShutdown().what());
    return MPAERR_RMQCLIENTLIB_GENERIC;
  }
  return status;
}

std::vector<int> MpaLibClient::ProcessMessage(const uint8_t* data, size_t length) {
  std::vector<int> results;
  ProcessMessage(data, length, results);
  return results;
}

// A zero bufferToRead_ means the next bytes belong to a prefix, any other value that a document is
// being filled. This state lives in members, so a frame may span calls. A 10-byte document read as
// 3 and then 11 bytes leaves partialLen_ at 3 and one result of 0; the second call takes 1 byte of
// prefix, copies 10 and runs the callback.
void MpaLibClient::ProcessMessage(const uint8_t* data, size_t length, std::vector<int>& results) {
  results.clear();
  if (data == nullptr) {
    results.push_back(MPAERR_RMQCLIENTLIB_NULL_DATA);
    return;
  }
  MPA_LOG(OZN_DEBUG).put("%sClient %s Received Len %zu \n", logPrefix_, appType_.c_str(), length);
  size_t pos = 0;
  while (pos < length) {
    MPA_LOG(OZN_DEBUG).put("Processed %zu Bytes  out of %zu\n", pos, length);
    MPA_LOG(OZN_DEBUG).put("BufferToread %u, BufferRead %u, partialLen %u\n", bufferToRead_,
                           bufferRead_, partialLen_);
    if (bufferToRead_ == 0) {
      const size_t before = results.size();
      pos += TakePrefix(data + pos, length - pos, results);
      // TakePrefix adds a result only on failure. The size comparison keeps an earlier document's
      // negative result from being taken for one. After a refused prefix there is no known start
      // for the next frame, so the rest of the read is left.
      if (results.size() > before && results.back() < 0) return;
      if (pos == length) {
        results.push_back(0);
        return;
      }
      if (bufferToRead_ == 0) continue;  // an empty frame, or a prefix still short
    }
    // Only this document's share is copied. With 6 bytes missing and 10 at hand, 6 are taken and
    // the other 4 go to TakePrefix on the next pass.
    const size_t rest = bufferToRead_ - bufferRead_;
    const size_t take = length - pos > rest ? rest : length - pos;
    std::memcpy(recvMsgBuffer_ + bufferRead_, data + pos, take);
    bufferRead_ += static_cast<uint32_t>(take);
    pos += take;
    // DoMsgCallback also resets the counts, which turns the next pass back to reading a prefix.
    if (bufferRead_ == bufferToRead_) results.push_back(DoMsgCallback());
  }
}

size_t MpaLibClient::TakePrefix(const uint8_t* data, size_t available, std::vector<int>& results) {
  // Four bytes or fewer are held even when they complete the prefix; the
  // prefix is then completed from the next read.
  if (partialLen_ + available <= kFramePrefixSize) {
    std::memcpy(partialHeader_ + partialLen_, data, available);
    partialLen_ += static_cast<uint32_t>(available);
    return available;
  }
  // Zero when earlier reads already supplied all four bytes. It is always less than `available`,
  // so at least one byte follows the prefix.
  const size_t taken = kFramePrefixSize - partialLen_;
  std::memcpy(partialHeader_ + partialLen_, data, taken);
  partialLen_ = 0;
  FramePrefix prefix;
  std::memcpy(&prefix, partialHeader_, sizeof prefix);
  if (!StartDocument(prefix.Length(), results)) results.push_back(MPAERR_RMQCLIENTLIB_NO_MEMORY);
  return taken;
}

// bufferToRead_ becomes non-zero only once the buffer exists, which the copy in ProcessMessage
// relies on. A length of exactly 16777216 passes and one more is refused before anything is
// allocated.
bool MpaLibClient::StartDocument(uint32_t length, std::vector<int>& results) {
  if (length == 0) return true;  // an empty frame delivers nothing
  if (length > kMaxFrameLength) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA131")
        .put("%sFrame of %u bytes for client %s is over the limit of %u bytes", logPrefix_, length,
             appType_.c_str(), kMaxFrameLength);
    return false;
  }
  recvMsgBuffer_ = static_cast<uint8_t*>(std::malloc(length));
  if (recvMsgBuffer_ == nullptr) return false;
  bufferToRead_ = length;
  bufferRead_ = 0;
  return true;
}

void MpaLibClient::DropDocument() {
  std::free(recvMsgBuffer_);
  ClearRecvMsgBuffers();
}

// Forgets the buffer without freeing it, so the caller must first have freed it or given it away.
void MpaLibClient::ClearRecvMsgBuffers() {
  recvMsgBuffer_ = nullptr;
  bufferRead_ = 0;
  bufferToRead_ = 0;
  partialLen_ = 0;
}

int MpaLibClient::DoMsgCallback() {
  if (recvMsgBuffer_ == nullptr) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA131").put("%sNo message received for callback", logPrefix_);
    return MPAERR_RMQCLIENTLIB_GENERIC;
  }
  if (msgCallback_ == nullptr) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA130")
        .put("%sNo function callback found for client:%s", logPrefix_, appType_.c_str());
    DropDocument();
    return MPAERR_RMQCLIENTLIB_NO_CALLBACK;
  }
  MPA_LOG(OZN_DEBUG).put("%sCalling callback for client:%s", logPrefix_, appType_.c_str());
  rmqClientMessage record{};
  record.cookieId = GetSocketHandle();
  try {
    // The size passed is bufferToRead_, so the counts must stay untouched until decoding is over.
    if (DecodeDocument(recvMsgBuffer_, bufferToRead_, record, logPrefix_) < 0) {
      DropDocument();
      return MPAERR_RMQCLIENTLIB_GENERIC;
    }
  } catch (...) {
    DropDocument();
    throw;
  }
  // The strings, headers and payload in the record lie inside this one block, so they last as long
  // as it does.
  record.recvBuffer = recvMsgBuffer_;
  // The buffer is the application's from here on.
  ClearRecvMsgBuffers();
  msgCallback_(&record);
  MPA_LOG(OZN_DEBUG).put("%sSend message using callback for client:%s.\n", logPrefix_, appType_.c_str());
  return 0;
}

}  // namespace OznMpa
