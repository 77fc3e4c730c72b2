/*
 * Takes a client from connecting to closing and makes the identifiers its messages carry. Init
 * opens a fresh socket, sends the registration document over it and only then gives out a cookie
 * id and a session id; on failure it closes the socket again. Close ends the connection and can
 * hand the application a last record through its callback. The socket and the session id are
 * guarded by clientMutex_, which is recursive because Init holds it while calling methods that
 * lock it again. The sequence counter and the stalled-send limit belong to the process and are
 * atomic.
 */
#include "mpa/busclient/client.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/random/mersenne_twister.hpp>
#include <boost/uuid/entropy_error.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "mpa/busclient/message_types.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

std::atomic<uint64_t> seqCounter{0};
std::atomic<unsigned> stalledSendLimit{kDefaultStalledSendLimit};

constexpr unsigned kBaseSleepMicros = 250;
constexpr unsigned kLargestBase = 5000;
constexpr unsigned kMostTries = 100;

// Fills the generator's whole state from the system's entropy in one
// request; drawn a word at a time, each session id cost 624 system calls.
struct EntropySeed {
  // The call by which the Boost engine asks a seed sequence for its state words, [first, last).
  template <typename Word>
  void generate(Word* first, Word* last) {
    auto* at = reinterpret_cast<unsigned char*>(first);
    for (size_t left = static_cast<size_t>(last - first) * sizeof(Word); left > 0;) {
      // May return fewer bytes than asked for, hence the loop over what is left; a signal before
      // any byte arrived (EINTR) just repeats the request.
      const ssize_t n = ::getrandom(at, left, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw boost::uuids::entropy_error(errno, "getrandom");
      }
      at += n;
      left -= static_cast<size_t>(n);
    }
    // Seed words are 32-bit values, so the upper bits are cleared where Word is a wider type.
    for (; first != last; ++first) *first &= 0xffffffffu;
  }
};

}  // namespace

void SetStalledSendLimit(unsigned attempts) { stalledSendLimit = attempts; }
unsigned StalledSendLimit() { return stalledSendLimit; }

// The increment and the read are one atomic step, so two threads cannot draw the same number.
std::string GenerateSeqId() { return std::to_string(++seqCounter); }

// In microseconds: base 250 at try 3 gives 750, and from try 100 on it stays at 25000. A base of
// 6000 is replaced by 250, so try 2 gives 500.
unsigned GetSafeUSleepTime(unsigned base, unsigned tries) {
  if (base == 0 || tries == 0) return kBaseSleepMicros;
  const unsigned b = base <= kLargestBase ? base : kBaseSleepMicros;
  return b * (tries < kMostTries ? tries : kMostTries);
}

MpaLibClient::MpaLibClient() = default;

MpaLibClient::MpaLibClient(const std::string& appType, int connType, rmqClientCallback callback)
    : connType_(connType), msgCallback_(callback), appType_(appType), sessionId_() {}

// Frees a document still being assembled; a delivered buffer belongs to the application and has
// been forgotten through ClearRecvMsgBuffers.
MpaLibClient::~MpaLibClient() { std::free(recvMsgBuffer_); }

void MpaLibClient::InitSocket() {
  std::lock_guard<std::recursive_mutex> lock(clientMutex_);
  socket_ = std::make_shared<Socket>();
}

// Seeds a new engine on each call, so an id does not continue the sequence of an earlier one. The
// result is the text form of a random UUID.
std::string MpaLibClient::GenerateSessionId() const {
  std::lock_guard<std::mutex> lock(uuidMutex_);
  boost::random::mt19937 engine;
  EntropySeed seed;
  engine.seed(seed);
  boost::uuids::basic_random_generator<boost::random::mt19937> generator(engine);
  return boost::uuids::to_string(generator());
}

std::string MpaLibClient::GetSessionId() const {
  std::lock_guard<std::recursive_mutex> lock(clientMutex_);
  return sessionId_;
}

int MpaLibClient::GetSocketHandle() {
  std::lock_guard<std::recursive_mutex> lock(clientMutex_);
  return socket_ ? socket_->GetDescriptor() : -1;
}

// Takes no lock, unlike GetSocketHandle, so the caller has to make sure that socket_ is not being
// replaced meanwhile.
int MpaLibClient::GetUnsafeSocketHandle() { return socket_ ? socket_->GetDescriptor() : -1; }

// Returns 0 with the cookie id set, or a negative code with cookieId at -1. The lock is held
// throughout, so other methods that take it wait until registration has succeeded or failed.
int MpaLibClient::Init(const char* host, const char* port, const bson* headers, int& cookieId) {
  MPA_LOG(OZN_DEBUG).put("Initializing client at %s:%s with context %p", host ? host : "(null)",
                         port ? port : "(null)", static_cast<const void*>(headers));
  std::lock_guard<std::recursive_mutex> lock(clientMutex_);
  cookieId = -1;
  if (host == nullptr || port == nullptr) {
    MPA_LOG(OZN_WARNING).put("%sUnable to initialize client with null IP or port", logPrefix_);
    return MPAERR_RMQCLIENTLIB_INVALID_ARGUMENT;
  }
  if (connType_ == RMQ_GRICOM_CLIENT || connType_ == RMQ_GRICOM_HOST_CLIENT) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA122").put("%sGRICOM is not supported in this release", logPrefix_);
    return MPAERR_RMQCLIENTLIB_GENERIC;
  }
  if (connType_ != RMQ_NET_CLIENT && connType_ != RMQ_NET_HOST_CLIENT) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA129")
        .put("%sInvalid client connection type specified %d\n", logPrefix_, connType_);
    return MPAERR_RMQCLIENTLIB_NOT_SUPPORTED;
  }
  InitSocket();
  // The registration goes out under the null session; a real id is made only once it has been
  // sent.
  sessionId_ = kNullSession;
  int result = 0;
  // Tells the handler below whether the exception came from connecting or from sending the
  // registration. Both return the same code, but only the second is logged as an error.
  bool connected = false;
  try {
    socket_->Connect(host, port, true, true);
    connected = true;
    MPA_LOG(OZN_DEBUG).put("Sent registration msg for app type: %s via net client id: %d\n",
                           appType_.c_str(), socket_->GetDescriptor());
    result = SendRegMessage(headers);
    if (result < 0) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA125")
          .put("%sFailed to send client registration message to MP", logPrefix_);
    }
  } catch (const SocketException& e) {
    if (!connected) {
      MPA_LOG(OZN_DEBUG).put("%sSocket exception while connecting client (%s) to MPA: %s.\n",
                             logPrefix_, appType_.c_str(), e.what());
    } else {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA101")
          .put("%sSocket Exception while sending Host registration for client (%s): %s\n",
               logPrefix_, appType_.c_str(), e.what());
    }
    result = MPAERR_RMQCLIENTLIB_NOT_CONNECTED;
  } catch (const BsonException& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101")
        .put("%sBSON Exception while sending Host registration for client (%s): %s\n", logPrefix_,
             appType_.c_str(), e.what());
    result = MPAERR_RMQCLIENTLIB_INVALID_BSON;
  }
  if (result >= 0) {
    // The descriptor serves as cookie id, so it is unique only among sockets open at the same
    // time.
    cookieId = GetSocketHandle();
    sessionId_ = GenerateSessionId();
    MPA_LOG(OZN_INFO).put("%sGot cookie id (%d) for client(%s). session: %s", logPrefix_, cookieId,
                          appType_.c_str(), sessionId_.c_str());
    // Comes after registration, so connecting and registering run before this call changes the
    // socket's mode.
    socket_->SetNonBlocking();
    return 0;
  }
  cookieId = -1;
  sessionId_ = kNullSession;
  // A failed connection was already logged in the handler above.
  if (result != MPAERR_RMQCLIENTLIB_NOT_CONNECTED) {
    MPA_LOG(OZN_WARNING).put("%s: Couldn't get a valid cookie id: err[%d]", logPrefix_, result);
  }
  // No close record: the caller learns of the failure from the return value.
  Close(false);
  return result;
}

// Only the two host connection types register as host clients. A negative result from SendBSON
// goes back to Init, which then gives up the connection.
int MpaLibClient::SendRegMessage(const bson* headers) {
  const int32_t type = (connType_ == RMQ_NET_CLIENT || connType_ == RMQ_GRICOM_CLIENT)
                           ? RMQ_CLIENT_REGISTRATION_REQUEST
                           : RMQ_HOST_CLIENT_REGISTRATION_REQUEST;
  MPA_LOG(OZN_DEBUG).put("%sSending registration message - type %d", logPrefix_, type);
  const std::string seqId = GenerateSeqId();
  BSON document = BuildRegistrationDocument(type, appType_, headers, seqId, sessionId_);
  MPA_LOG(OZN_DEBUG).put("%sSuccessfully set context for registration", logPrefix_);
  MPA_LOG(OZN_DEBUG).put("Sending message id: %s for client %s",
                         GenerateMsgId(sessionId_, seqId).c_str(), appType_.c_str());
  return SendBSON(document);
}

int MpaLibClient::Close(bool notify) {
  // Read before the socket is closed, because the close record has to name the descriptor the
  // application knows.
  const int cookie = GetSocketHandle();
  int result = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(clientMutex_);
    sessionId_ = kNullSession;
    if (!socket_ || socket_->GetDescriptor() < 0) {
      MPA_LOG(OZN_WARNING).put("%sSocket of client (%s) is not open or is already closed.\n",
                               logPrefix_, appType_.c_str());
      // A repeated close ends here with 0, so the application gets no second close record for the
      // same connection.
      return 0;
    }
    try {
      socket_->Close();
    } catch (const SocketException& e) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA101")
          .put("%sSocket Close Exception for client(%s): %s.\n", logPrefix_, appType_.c_str(), e.what());
      // Kept rather than returned at once: the application is still told of the close when
      // `notify` is set.
      result = MPAERR_RMQCLIENTLIB_GENERIC;
    }
  }
  if (!notify) {
    MPA_LOG(OZN_DEBUG).put("%sClient triggered close, not sending RMQ_CLIENT_CLOSE msg", logPrefix_);
    return result;
  }
  if (msgCallback_ == nullptr) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA130").put("%sInvalid callback for client(%s) ", logPrefix_,
                                                    appType_.c_str());
    return MPAERR_RMQCLIENTLIB_NO_CALLBACK;
  }
  MPA_LOG(OZN_DEBUG).put("%sSending RMQ_CLIENT_CLOSE msg for client(%s) with cookie(%d)", logPrefix_,
                         appType_.c_str(), cookie);
  // The record needs its own copy of the text, since the application frees it and may do so after
  // this client is gone.
  char* appType = static_cast<char*>(std::malloc(appType_.size() + 1));
  if (appType == nullptr) return MPAERR_RMQCLIENTLIB_NO_MEMORY;
  std::memcpy(appType, appType_.c_str(), appType_.size() + 1);
  rmqClientMessage record{};
  record.msgType = RMQ_CLIENT_CLOSE;
  record.appType = appType;
  // The same block as appType, so the application's one free() of recvBuffer releases it. The
  // appId set below is a constant and must not be freed.
  record.recvBuffer = appType;
  record.appId = const_cast<char*>(kOznAppId);
  record.cookieId = cookie;
  // Called after the block above has released its lock, so the callback does not run under a lock
  // taken by Close itself.
  msgCallback_(&record);
  return result;
}

}  // namespace OznMpa
