// Outcomes of RPC calls, why streams and connections close, the RPC error
// category, rpc descriptors and stream identifiers.
//
// Status codes: -1 NOT_SET; 0..15 travel in RpcStatusMsg and match its
// StatusCode one for one; 51..56 stay inside the process. 16..50 are unused.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>

namespace talvor::ozn::rpc {
class RpcStatusMsg;
}

namespace ozn::rpc {

class Status {
 public:
  enum Code : int32_t {
    NOT_SET = -1,
    SUCCESS = 0,
    UNKNOWN = 1,
    INVALID_ARGUMENT = 2,
    NOT_FOUND = 3,
    ALREADY_EXISTS = 4,
    PERMISSION_DENIED = 5,
    UNAUTHENTICATED = 6,
    RESOURCE_EXHAUSTED = 7,
    FAILED_PRECONDITION = 8,
    ABORTED = 9,
    OUT_OF_RANGE = 10,
    UNIMPLEMENTED = 11,
    INTERNAL = 12,
    UNAVAILABLE = 13,
    DATA_LOSS = 14,
    APPLICATION_ERROR = 15,
    CANCELED = 51,
    TIMEOUT = 52,
    COMMUNICATION_ERROR = 53,
    SEND_BUFFER_FULL = 54,
    STREAM_CONGESTED = 55,
    CONNECTION_CONGESTED = 56,
  };

  Status() = default;
  explicit Status(int32_t code) : code(code) {}
  Status(int32_t code, std::string message) : code(code), message(std::move(message)) {}

  // Static name of the code; "<INVALID>" outside the table.
  const char* StatusStr() const;
  // The name, or "NAME: message" when there is a message.
  std::string ToString() const;

  bool ok() const { return code == SUCCESS; }
  bool is_set() const { return code != NOT_SET; }
  // Codes 0..15 are the ones a peer can be told.
  bool travels() const { return static_cast<uint32_t>(code) <= 15u; }

  static const char* CodeStr(int32_t code);

  int32_t code = NOT_SET;
  std::string message;
};

// Compares codes only: the text is commentary.
inline bool operator==(const Status& a, const Status& b) { return a.code == b.code; }
inline bool operator!=(const Status& a, const Status& b) { return a.code != b.code; }

// The statuses service code answers with; only wire codes have constants.
class AppStatus : public Status {
 public:
  explicit AppStatus(int32_t code) : Status(code) {}

  Status operator()(const std::string& text) const { return Status(code, text); }
  Status operator()(const char* text) const { return Status(code, text ? text : ""); }

  static const AppStatus SUCCESS;
  static const AppStatus UNKNOWN;
  static const AppStatus INVALID_ARGUMENT;
  static const AppStatus NOT_FOUND;
  static const AppStatus ALREADY_EXISTS;
  static const AppStatus PERMISSION_DENIED;
  static const AppStatus UNAUTHENTICATED;
  static const AppStatus RESOURCE_EXHAUSTED;
  static const AppStatus FAILED_PRECONDITION;
  static const AppStatus ABORTED;
  static const AppStatus OUT_OF_RANGE;
  static const AppStatus UNIMPLEMENTED;
  static const AppStatus INTERNAL;
  static const AppStatus UNAVAILABLE;
  static const AppStatus DATA_LOSS;
  static const AppStatus APPLICATION_ERROR;
};

// A peer's status: codes above 15 read as UNKNOWN; the peer's error text is
// kept, since callers show it.
Status MsgToStatus(const talvor::ozn::rpc::RpcStatusMsg& msg);
// False, message untouched, for codes that cannot travel (NOT_SET, 51..56).
bool FillStatusMsg(const Status& status, talvor::ozn::rpc::RpcStatusMsg* msg);

enum class CloseReason : int {
  UNKNOWN_REASON = 0,
  NETWORK_ERROR = 1,
  SETTINGS_TIMEOUT = 2,
  PROTOCOL_ERROR = 3,
  CLOSED_BY_REMOTE = 4,
  CLOSED_BY_USER = 5,
  SHUTDOWN = 6,
  KEEPALIVE_EXPIRED = 7,
  KEEPALIVE_ERROR = 8,
  ACK_STREAM_TIMEOUT = 9,
  STREAM_CONGESTED = 10,
  CONNECTION_CONGESTED = 11,
};

const char* CloseReasonToCStr(CloseReason reason);

namespace error {

enum rpc_errors : int { success = 0, unknown = 1, timed_out = 2, shut_down = 3 };

namespace detail {
class rpc_category : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};
}  // namespace detail

const boost::system::error_category& get_rpc_category();
extern const boost::system::error_category& category;

inline boost::system::error_code make_error_code(rpc_errors e) {
  return boost::system::error_code(static_cast<int>(e), get_rpc_category());
}

}  // namespace error

enum class RpcMethodType : int32_t {
  RMT_SIMPLE = 0,
  RMT_CLIENT_STREAMING = 1,
  RMT_SERVER_STREAMING = 2,
  RMT_BIDI_STREAMING = 3,
};
const char* RpcMethodTypeToCStr(RpcMethodType type);

enum class CallSide : int32_t { CLIENT = 0, SERVER = 1 };
const char* CallSideToCStr(CallSide side);

// One rpc of a service. The texts are the binding's static strings and are
// not copied.
struct RpcMethod {
  RpcMethod(const char* package, const char* service, const char* full_service,
            const char* method, const char* full_method, RpcMethodType type, CallSide side)
      : package_name(package),
        service_name(service),
        full_service_name(full_service),
        method_name(method),
        full_method_name(full_method),
        type(type),
        side(side) {}

  // "RpcMethod[<full method name>, <type name>]".
  std::string ToString() const;

  const char* package_name;
  const char* service_name;
  const char* full_service_name;
  const char* method_name;
  const char* full_method_name;
  RpcMethodType type;
  CallSide side;
};

// Version-4 stream ids drawn from the FIPS random source; any thread.
class UuidGenerator {
 public:
  UuidGenerator();
  UuidGenerator(const UuidGenerator&) = delete;
  UuidGenerator& operator=(const UuidGenerator&) = delete;

  boost::uuids::uuid operator()();

 private:
  std::mutex mutex_;
};

// Bytes 10..15 as twelve lower-case hex digits: the short form in log tags.
std::string UuidTail(const boost::uuids::uuid& id);

}  // namespace ozn::rpc

namespace boost::system {
template <>
struct is_error_code_enum<ozn::rpc::error::rpc_errors> : std::true_type {};
}  // namespace boost::system
