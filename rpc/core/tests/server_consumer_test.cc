// The consumer of a streaming server call owns one handler at a time: a
// second Prepare replaces the first and deletes it.
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "rpc/core/call.h"
#include "rpc/core/service.h"

namespace ozn::rpc {
namespace {

// Handlers that say which of them ran and which are still alive.
struct Tracker {
  // Entries are pushed in call order, so one comparison with an expected vector checks both which
  // handler ran and when.
  std::vector<std::string> runs;
  // Raised in the handler's constructor and lowered in its destructor, so it counts handlers made
  // and not yet deleted.
  int alive = 0;
};

class TrackedHandler : public MethodHandler {
 public:
  TrackedHandler(Tracker& tracker, int n) : tracker_(tracker), name_("h" + std::to_string(n)) { ++tracker_.alive; }
  ~TrackedHandler() override { --tracker_.alive; }
  Status RunHandler(const Parameters& p) override {
    tracker_.runs.push_back(name_ + " run" + (p.payload.size() == 0 ? "" : " with payload"));
    return Status(Status::SUCCESS);
  }
  Status RunObserverNext(const array_view<unsigned char>& payload) override {
    tracker_.runs.push_back(name_ + " next " + std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
    return Status(Status::SUCCESS);
  }
  Status RunObserverRemoteStatus(const Status&) override { return Status(Status::SUCCESS); }
  Status RunObserverCallStatus(const Status&) override { return Status(Status::SUCCESS); }

 private:
  // Held by reference and written in the destructor, so the Tracker has to outlive the handlers;
  // the test declares it first for that reason.
  Tracker& tracker_;
  const std::string name_;
};

class StreamingMethod : public RpcServiceMethod {
 public:
  explicit StreamingMethod(Tracker& tracker)
      : RpcServiceMethod("test", "S", "test.S", "Chat", "test.S/Chat", RpcMethodType::RMT_BIDI_STREAMING),
        tracker_(tracker) {}
  // Returns a fresh heap object per call and keeps no pointer to it, so deleting it falls to the
  // caller. The pre-increment numbers them from 1: the first is h1, the second h2.
  MethodHandler* handler() override { return new TrackedHandler(tracker_, ++made_); }

 private:
  Tracker& tracker_;
  int made_ = 0;
};

TEST(StreamingServerConsumer, SecondPrepareReplacesAndDeletesTheHandler) {
  Tracker tracker;
  StreamingMethod method(tracker);
  boost::intrusive_ptr<RpcCall> call(
      new server::ServerCall(CallType::BIDI_STREAMING, 1, nullptr, &method, nullptr));
  {
    // The call is declared outside this block, so it is still held when the consumer goes. The
    // final count of zero therefore comes from the consumer's end and not from the call's.
    auto consumer = boost::make_shared<server::detail::RpcServiceMethodConsumer<true>>(
        &method, call, boost::shared_ptr<ServiceGate>());
    const ServerContext context;
    ASSERT_TRUE(consumer->Prepare(context).ok());
    EXPECT_EQ(tracker.alive, 1);
    // A leaked h1 would leave the count at 2 here; a reused h1 would leave it at 1 but show up in
    // the list of runs below.
    ASSERT_TRUE(consumer->Prepare(context).ok());
    EXPECT_EQ(tracker.alive, 1);
    std::string bytes = "x";
    // The view borrows the string's bytes, so the string must live through Next. It is also
    // non-const, because the cast to a non-const pointer would not compile from a const one.
    const array_view<unsigned char> payload(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    ASSERT_TRUE(consumer->Next(payload).ok());
    // Neither run entry ends in "with payload", so Prepare ran both handlers with empty
    // parameters. The payload then reached h2, the replacement.
    EXPECT_EQ(tracker.runs, (std::vector<std::string>{"h1 run", "h2 run", "h2 next x"}));
  }
  // The consumer's end took the second handler with it.
  EXPECT_EQ(tracker.alive, 0);
}

}  // namespace
}  // namespace ozn::rpc
