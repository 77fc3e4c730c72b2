// Keepalive: probing a quiet peer and closing the connection when it stays
// silent.
#include "rpc/core/connection.h"

#include <chrono>

#include "rpc/core/connection_detail.h"
#include "rpc/core/library_log_level.h"

namespace ozn::rpc {

using namespace connection_detail;

namespace {

int64_t Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Counts from the steady clock's own epoch, so the number means something only to the process that
// made it. That is enough here, because the other side merely echoes it.
uint64_t Nanos(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace

// Leaves INACTIVE before the timer is armed, because OnKeepaliveTimer reports a tick in that state
// as an error. The first interval starts here, so a silent peer is first probed one interval
// later.
void RpcConnection::StartKeepalive() {
  if (!keepalive_.enabled) return;
  keepalive_.state = Keepalive::MONITORING;
  keepalive_.interval_start = std::chrono::steady_clock::now();
  // The timer holds only a weak reference, so it does not keep the connection alive. The id is
  // copied so that the log line can still name a connection that is gone.
  boost::weak_ptr<RpcConnection> weak = shared_from_this();
  const uint32_t cid = id;
  keepalive_.timer = timers_.ScheduleRepeated(
      std::chrono::seconds(keepalive_.interval),
      [weak, cid] {
        if (boost::shared_ptr<RpcConnection> self = weak.lock()) {
          self->OnKeepaliveTimer();
        } else {
          OZN_RPC_LOG(OZN_DEBUG).put("RpcConnection[%u] Keepalive - ignoring timer callback - already destroyed", cid);
        }
      },
      TimerOptions::Default);
}

// Tells whether `last` falls in the interval that began at `start`, boundary included. With start
// at 100 s, a last of 100 s or 104 s gives true and 97 s gives false.
bool RpcConnection::CheckKeepAliveActivity(const char* what, Keepalive::time_point last, Keepalive::time_point start,
                                           Keepalive::time_point now) {
  // time_point::min() marks something that has never happened. It is caught first, since
  // subtracting it from now in the log lines below could overflow.
  if (last == Keepalive::time_point::min()) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Keepalive - haven't received any %s", ToString().c_str(), what);
    return false;
  }
  if (last >= start) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Keepalive - last %s was received %li seconds ago", ToString().c_str(), what,
                               static_cast<long>(Seconds(now - last)));
    return true;
  }
  OZN_RPC_LOG(OZN_DEBUG).put("%s Keepalive - haven't received any %s during last interval (last %s was received %li seconds ago)",
                             ToString().c_str(), what, what, static_cast<long>(Seconds(now - last)));
  return false;
}

// Moves the state by what arrived since the previous tick. With a 10-second interval and silence
// from 0 to 10, the tick at 10 sends a request and enters DECIDING. At 20 a response leads back to
// MONITORING, other traffic alone earns one more interval in WAITING_FOR_RESPONSE, and silence
// fails. At 30, if still waiting, only a response avoids failure.
void RpcConnection::OnKeepaliveTimer() {
  bool failed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    OZN_RPC_LOG(OZN_DEBUG).put("%s Keepalive - processing timer callback in %s state", ToString().c_str(),
                               Keepalive::StateToCStr(keepalive_.state));
    if (keepalive_.state == Keepalive::INACTIVE) {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC30")
          .put("%s Keepalive - timer callback is unexpected in Keepalive::INACTIVE state", ToString().c_str());
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool seen = CheckKeepAliveActivity("message", keepalive_.last_frame, keepalive_.interval_start, now);
    bool request = false;
    if (keepalive_.state == Keepalive::MONITORING) {
      if (!seen) {
        keepalive_.state = Keepalive::DECIDING;
        request = true;
      }
    } else {
      const bool response = CheckKeepAliveActivity("response", keepalive_.last_response, keepalive_.interval_start, now);
      if (response) {
        keepalive_.state = Keepalive::MONITORING;
      } else if (keepalive_.state == Keepalive::DECIDING && seen) {
        // No second request goes out here, so the response still has to carry the id of the first
        // one.
        keepalive_.state = Keepalive::WAITING_FOR_RESPONSE;
      } else {
        failed = true;
      }
    }
    // Set before SendKeepAliveReq, which copies it as the time of the request. The next tick then
    // looks for responses from that same instant on.
    keepalive_.interval_start = now;
    if (request) SendKeepAliveReq();
    if (failed) {
      const std::string response = keepalive_.last_response == Keepalive::time_point::min()
                                       ? std::string("never")
                                       : std::to_string(Seconds(now - keepalive_.last_response)) + " seconds ago";
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC31")
          .put("%s Keepalive failed - haven't received response in time (last request was sent %li seconds ago, "
               "response received - %s)",
               ToString().c_str(), static_cast<long>(Seconds(now - keepalive_.last_request)), response.c_str());
    }
  }
  // Close runs after the guard's scope has ended, so this function no longer holds lock_ during
  // the close.
  if (failed) Close(CloseReason::KEEPALIVE_EXPIRED);
}

// Expects interval_start to hold the current tick's time. The same value is kept in last_request
// and sent as the timestamp, which lets the response be matched exactly.
void RpcConnection::SendKeepAliveReq() {
  keepalive_.last_request = keepalive_.interval_start;
  const uint64_t rid = ++keepalive_.request_id;
  OznRpcMessage msg;
  talvor::ozn::rpc::KeepAliveRequestMsg* req = msg.mutable_frame_msg()->mutable_keep_alive_request();
  req->set_request_id(rid);
  req->set_timestamp(Nanos(keepalive_.interval_start));
  OZN_RPC_LOG(OZN_DEBUG).put("%s Keepalive - sending request %lu ts %lu", ToString().c_str(),
                             static_cast<unsigned long>(rid), static_cast<unsigned long>(req->timestamp()));
  Send(msg, StreamPriority::ABOVE_HIGH);
}

// Answers at once, echoing id and timestamp so that the sender can match them. Without an id there
// is nothing to match, and no answer goes out.
bool RpcConnection::ProcessKeepAliveRequest(const talvor::ozn::rpc::KeepAliveRequestMsg& request) {
  if (!request.has_request_id()) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Keepalive - discarding keep alive request with no id", ToString().c_str());
    return false;
  }
  OZN_RPC_LOG(OZN_DEBUG).put("%s Keepalive - processing keep alive request with id %lu", ToString().c_str(),
                             static_cast<unsigned long>(request.request_id()));
  OznRpcMessage msg;
  talvor::ozn::rpc::KeepAliveResponseMsg* rsp = msg.mutable_frame_msg()->mutable_keep_alive_response();
  rsp->set_request_id(request.request_id());
  rsp->set_timestamp(request.has_timestamp() ? request.timestamp() : 0);
  Send(msg, StreamPriority::ABOVE_HIGH);
  return true;
}

// Accepts only an answer to the latest request and leaves the state alone: it records
// last_response, and the next OnKeepaliveTimer tick draws the conclusion. A rejected response
// leaves last_response untouched.
bool RpcConnection::ProcessKeepAliveResponse(const talvor::ozn::rpc::KeepAliveResponseMsg& response) {
  if (keepalive_.state != Keepalive::DECIDING && keepalive_.state != Keepalive::WAITING_FOR_RESPONSE) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC30").put("%s Keepalive - response is unexpected in %s state",
                                                      ToString().c_str(), Keepalive::StateToCStr(keepalive_.state));
    return false;
  }
  if (!response.has_request_id()) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC32").put("%s Keepalive - discarding response with no id", ToString().c_str());
    return false;
  }
  OZN_RPC_LOG(OZN_DEBUG).put("%s Keepalive - processing response with id %lu ts %lu", ToString().c_str(),
                             static_cast<unsigned long>(response.request_id()),
                             static_cast<unsigned long>(response.timestamp()));
  if (response.request_id() != keepalive_.request_id) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC32")
        .put("%s Keepalive - received response with unexpected request id: %lu (expected %lu)", ToString().c_str(),
             static_cast<unsigned long>(response.request_id()), static_cast<unsigned long>(keepalive_.request_id));
    return false;
  }
  const uint64_t expected = Nanos(keepalive_.last_request);
  if (response.has_timestamp() && response.timestamp() != expected) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC33")
        .put("%s Keepalive - received response with unexpected timestamp: %lu (expected %lu)", ToString().c_str(),
             static_cast<unsigned long>(response.timestamp()), static_cast<unsigned long>(expected));
    return false;
  }
  keepalive_.last_response = std::chrono::steady_clock::now();
  const uint64_t sent = response.has_timestamp() ? response.timestamp() : expected;
  if (metrics_ && sent != 0) {
    const uint64_t now = Nanos(keepalive_.last_response);
    // Nanoseconds become whole microseconds: 2,500,900 ns gives 2500. The comparison keeps the
    // unsigned subtraction from wrapping round.
    metrics_->report_rtt(std::chrono::microseconds(now > sent ? (now - sent) / 1000 : 0));
  }
  return true;
}

}  // namespace ozn::rpc
