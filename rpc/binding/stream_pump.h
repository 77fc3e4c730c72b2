// Writes a long answer on a server stream as its peer takes it: the next
// message is made only while the call's connection holds less than
// kSendAhead bytes for the peer, so a peer that reads slowly, or never,
// makes this side hold about that much, not the whole answer, and the
// dispatcher is never taken for longer than a turn's worth of messages.
//
// `fill` makes the next message and says whether there was one; `finish`
// runs once: with true after the last message went to the writer (it ends
// the stream as it likes), with false when the call ended before (nothing
// more may be written). Both run on the dispatcher that runs the call's
// handler, never after `finish`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/intrusive_ptr.hpp>

#include "rpc/binding/call_handle.h"

namespace ozn::rpc {

template <class T>
class StreamPump {
 public:
  static constexpr uint64_t kSendAhead = uint64_t{2} << 20;

  using Fill = std::function<bool(T& message)>;
  using Finish = std::function<void(bool all_written)>;

  static void Start(const boost::intrusive_ptr<CallHandle<T>>& handle, Fill fill, Finish finish) {
    Step(std::make_shared<State>(State{handle, std::move(fill), std::move(finish)}));
  }

 private:
  struct State {
    boost::intrusive_ptr<CallHandle<T>> handle;
    Fill fill;
    Finish finish;
  };

  static void Step(const std::shared_ptr<State>& state) {
    CallHandle<T>& handle = *state->handle;
    // One turn writes at most kSendAhead; nothing once the connection has
    // gone: the call's end comes through its channel, behind the wait.
    for (uint64_t turn = 0; turn < kSendAhead && !handle.connection_closed() &&
                            handle.pending_send_bytes() < kSendAhead;) {
      if (handle.status().is_set()) return End(state, false);
      T message;
      if (!state->fill(message)) return End(state, true);
      turn += message.ByteSizeLong();
      handle.writer()->Next(message);
    }
    if (handle.status().is_set()) return End(state, false);
    // Half drained before the next turn: a turn is never a message or two.
    handle.WhenSendable(kSendAhead / 2, [state] { Step(state); });
  }

  static void End(const std::shared_ptr<State>& state, bool all_written) {
    Finish finish = std::move(state->finish);
    state->fill = nullptr;
    finish(all_written);
  }
};

}  // namespace ozn::rpc
