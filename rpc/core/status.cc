/*
 * Turns the values that describe an RPC's fate into text and into wire form. The name functions
 * switch over an enum and fall through to a fixed placeholder for a value outside it, so a number
 * cast from elsewhere still prints. MsgToStatus and FillStatusMsg are the two directions between a
 * Status and its protobuf message, both limited to codes 0 to 15. The rest supplies the AppStatus
 * constants, the single error category object and the random stream ids with their short log form.
 */
#include "rpc/core/status.h"

#include <cstdio>
#include <random>

#include <boost/uuid/random_generator.hpp>

#include "rpc/net/crypto.h"
#include "talvor/ozn/rpc/ozn_rpc.pb.h"

namespace ozn::rpc {

// Returns string literals, so the caller frees nothing and may keep the pointer. A gap value such
// as 20 matches no case and yields "<INVALID>".
const char* Status::CodeStr(int32_t code) {
  switch (code) {
    case NOT_SET: return "<NOT_SET>";
    case SUCCESS: return "SUCCESS";
    case UNKNOWN: return "UNKNOWN";
    case INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case NOT_FOUND: return "NOT_FOUND";
    case ALREADY_EXISTS: return "ALREADY_EXISTS";
    case PERMISSION_DENIED: return "PERMISSION_DENIED";
    case UNAUTHENTICATED: return "UNAUTHENTICATED";
    case RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case ABORTED: return "ABORTED";
    case OUT_OF_RANGE: return "OUT_OF_RANGE";
    case UNIMPLEMENTED: return "UNIMPLEMENTED";
    case INTERNAL: return "INTERNAL";
    case UNAVAILABLE: return "UNAVAILABLE";
    case DATA_LOSS: return "DATA_LOSS";
    case APPLICATION_ERROR: return "APPLICATION_ERROR";
    case CANCELED: return "CANCELED";
    case TIMEOUT: return "TIMEOUT";
    case COMMUNICATION_ERROR: return "COMMUNICATION_ERROR";
    case SEND_BUFFER_FULL: return "SEND_BUFFER_FULL";
    case STREAM_CONGESTED: return "STREAM_CONGESTED";
    case CONNECTION_CONGESTED: return "CONNECTION_CONGESTED";
  }
  return "<INVALID>";
}

const char* Status::StatusStr() const { return CodeStr(code); }

// Status(3, "no row") gives "NOT_FOUND: no row"; with an empty message the separator is left out
// too.
std::string Status::ToString() const {
  std::string text = StatusStr();
  if (!message.empty()) text.append(": ").append(message);
  return text;
}

// The Status:: qualifier matters: inside this initializer a bare SUCCESS would name the AppStatus
// constant being defined, not the enum value. These objects hold a std::string and are built at
// run time, so static initializers in other source files must not rely on them.
const AppStatus AppStatus::SUCCESS(Status::SUCCESS);
const AppStatus AppStatus::UNKNOWN(Status::UNKNOWN);
const AppStatus AppStatus::INVALID_ARGUMENT(Status::INVALID_ARGUMENT);
const AppStatus AppStatus::NOT_FOUND(Status::NOT_FOUND);
const AppStatus AppStatus::ALREADY_EXISTS(Status::ALREADY_EXISTS);
const AppStatus AppStatus::PERMISSION_DENIED(Status::PERMISSION_DENIED);
const AppStatus AppStatus::UNAUTHENTICATED(Status::UNAUTHENTICATED);
const AppStatus AppStatus::RESOURCE_EXHAUSTED(Status::RESOURCE_EXHAUSTED);
const AppStatus AppStatus::FAILED_PRECONDITION(Status::FAILED_PRECONDITION);
const AppStatus AppStatus::ABORTED(Status::ABORTED);
const AppStatus AppStatus::OUT_OF_RANGE(Status::OUT_OF_RANGE);
const AppStatus AppStatus::UNIMPLEMENTED(Status::UNIMPLEMENTED);
const AppStatus AppStatus::INTERNAL(Status::INTERNAL);
const AppStatus AppStatus::UNAVAILABLE(Status::UNAVAILABLE);
const AppStatus AppStatus::DATA_LOSS(Status::DATA_LOSS);
const AppStatus AppStatus::APPLICATION_ERROR(Status::APPLICATION_ERROR);

Status MsgToStatus(const talvor::ozn::rpc::RpcStatusMsg& msg) {
  // The unsigned cast folds negative codes into the upper range, so one comparison covers both
  // ends: -1 becomes 4294967295 and reads as UNKNOWN, as does 52, while 13 stays UNAVAILABLE.
  const uint32_t code = static_cast<uint32_t>(msg.code());
  return Status(code <= 15u ? static_cast<int32_t>(code) : Status::UNKNOWN,
                msg.has_error_msg() ? msg.error_msg() : std::string());
}

bool FillStatusMsg(const Status& status, talvor::ozn::rpc::RpcStatusMsg* msg) {
  // Must come before any write, because callers are promised an untouched message on false.
  // TIMEOUT (52) stops here, for example.
  if (!status.travels()) return false;
  msg->set_code(static_cast<talvor::ozn::rpc::RpcStatusMsg::StatusCode>(status.code));
  // An empty text is not written; for a message that never had one, MsgToStatus then reads the
  // absent field back as an empty string.
  if (!status.message.empty()) msg->set_error_msg(status.message);
  return true;
}

const char* CloseReasonToCStr(CloseReason reason) {
  switch (reason) {
    case CloseReason::UNKNOWN_REASON: return "unknown reason";
    case CloseReason::NETWORK_ERROR: return "network error";
    case CloseReason::SETTINGS_TIMEOUT: return "settings timeout";
    case CloseReason::PROTOCOL_ERROR: return "protocol error";
    case CloseReason::CLOSED_BY_REMOTE: return "closed by remote";
    case CloseReason::CLOSED_BY_USER: return "closed by user";
    case CloseReason::SHUTDOWN: return "shutdown";
    case CloseReason::KEEPALIVE_EXPIRED: return "keepalive expired";
    case CloseReason::KEEPALIVE_ERROR: return "keepalive error";
    case CloseReason::ACK_STREAM_TIMEOUT: return "ack_stream timeout";
    case CloseReason::STREAM_CONGESTED: return "stream is congested";
    case CloseReason::CONNECTION_CONGESTED: return "connection is congested";
  }
  return "<CloseReason::INVALID>";
}

namespace error {
namespace detail {

const char* rpc_category::name() const noexcept { return "ozn.rpc"; }

std::string rpc_category::message(int value) const {
  switch (value) {
    case success: return "Success";
    case unknown: return "Unknown";
    case timed_out: return "Timed out";
    case shut_down: return "Shut down";
  }
  return "ozn.rpc error";
}

}  // namespace detail

const boost::system::error_category& get_rpc_category() {
  // Error codes compare their categories by identity, so there must be one instance. The
  // function-local static is built on first use, which also makes it usable from other files'
  // static initializers.
  static const detail::rpc_category instance;
  return instance;
}

// This reference is bound during static initialization; code that may run earlier should call
// get_rpc_category() instead, as make_error_code does.
const boost::system::error_category& category = get_rpc_category();

}  // namespace error

const char* RpcMethodTypeToCStr(RpcMethodType type) {
  switch (type) {
    case RpcMethodType::RMT_SIMPLE: return "RMT_SIMPLE";
    case RpcMethodType::RMT_CLIENT_STREAMING: return "RMT_CLIENT_STREAMING";
    case RpcMethodType::RMT_SERVER_STREAMING: return "RMT_SERVER_STREAMING";
    case RpcMethodType::RMT_BIDI_STREAMING: return "RMT_BIDI_STREAMING";
  }
  return "<RpcMethodType::INVALID>";
}

const char* CallSideToCStr(CallSide side) {
  return side == CallSide::CLIENT ? "Client" : side == CallSide::SERVER ? "Server" : "<CallSide::INVALID>";
}

std::string RpcMethod::ToString() const {
  // The null check is needed because building a std::string from a null pointer is undefined; a
  // nameless simple method prints as "RpcMethod[, RMT_SIMPLE]".
  return std::string("RpcMethod[") + (full_method_name ? full_method_name : "") + ", " +
         RpcMethodTypeToCStr(type) + "]";
}

UuidGenerator::UuidGenerator() = default;

boost::uuids::uuid UuidGenerator::operator()() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The generator takes the device by reference, so the device is declared first and outlives it.
  // Both are made anew for each id, under the lock.
  crypto::fips_random_device device;
  boost::uuids::basic_random_generator<crypto::fips_random_device> generator(device);
  return generator();
}

std::string UuidTail(const boost::uuids::uuid& id) {
  // Twelve digits plus a terminator. Each round writes two digits and a NUL that the next round
  // overwrites; the last, at i = 5, fills positions 10 to 12.
  char text[13];
  for (int i = 0; i < 6; ++i) std::snprintf(text + 2 * i, 3, "%02x", id.data[10 + i]);
  return std::string(text, 12);
}

}  // namespace ozn::rpc
