// What the call refuses of a writer, between a client and a server stack
// in this process over TCP: a second ending, a status outside the codes
// that travel, and writes after a cancel. Each refusal is logged, nothing
// more reaches the peer, and the call's status says how it ended.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/wait.h"
#include "ozn_rpc_test.rpc.pb.h"
#include "process_stack.h"
#include "rpc/core/stub_factory.h"

namespace {

using namespace std::chrono_literals;
using ozn::rpc::CallContext;
using ozn::rpc::CallHandle;
using ozn::rpc::CallObserver;
using ozn::rpc::Status;
using talvor::ozn::rpctest::Echo;
using talvor::ozn::rpctest::EchoMsg;
using talvor::ozn::rpctest::EchoMsg_Strict;
typedef boost::intrusive_ptr<CallHandle<EchoMsg>> EchoHandle;

EchoMsg Text(const std::string& text) {
  EchoMsg msg;
  msg.set_text(text);
  return msg;
}

// What one side of a call took in.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::vector<int> remote;  // status codes
  int final_code = Status::NOT_SET;
  bool ended = false;
  int ends = 0;

  void Next(const EchoMsg& m) {
    std::lock_guard<std::mutex> lock(mutex);
    texts.push_back(m.text());
  }
  void Remote(const Status& s) {
    std::lock_guard<std::mutex> lock(mutex);
    remote.push_back(s.code);
  }
  void End(const Status& s) {
    std::lock_guard<std::mutex> lock(mutex);
    final_code = s.code;
    ended = true;
    ++ends;
  }
  bool WaitEnded() {
    return ozn::testing::Eventually([this] {
      std::lock_guard<std::mutex> lock(mutex);
      return ended;
    });
  }
};

class Observer : public CallObserver<EchoMsg> {
 public:
  explicit Observer(Seen& seen) : seen_(seen) {}
  void Next(const EchoMsg& m) override { seen_.Next(m); }
  void RemoteStatus(const Status& s) override { seen_.Remote(s); }
  void CallStatus(const Status& s) override { seen_.End(s); }

 private:
  Seen& seen_;
};

// Unary answers by the request's text; Collect records its stream and
// answers once the client ended its side, or at ReleaseAnswers while
// answers are held.
class Service : public Echo::Service {
 public:
  class Gather : public CallObserver<EchoMsg> {
   public:
    Gather(const EchoHandle& handle, Service& service)
        : handle_(handle), service_(service), seen_(service.collected) {}
    void Next(const EchoMsg& m) override { seen_.Next(m); }
    void RemoteStatus(const Status& s) override {
      seen_.Remote(s);
      if (service_.AnswerNow(handle_)) Answer(handle_);
    }
    void CallStatus(const Status& s) override {
      seen_.End(s);
      delete this;
    }

   private:
    EchoHandle handle_;
    Service& service_;
    Seen& seen_;
  };

  static void Answer(const EchoHandle& handle) { handle->writer()->Last(Text("gathered")); }

  void Unary(CallContext*, const EchoMsg& request, const EchoHandle& handle) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_unary_ = handle;
    }
    if (request.text() == "last twice") {
      handle->writer()->Last(Text("first"));
      handle->writer()->Last(Text("second"));
    } else if (request.text() == "code 99") {
      handle->writer()->Error(Status(99, "not a code that travels"));
    }
  }
  CallObserver<EchoMsg>* Collect(CallContext*, const EchoHandle& handle) override {
    return new Gather(handle, *this);
  }
  void Expand(CallContext*, const EchoMsg&, const EchoHandle&) override {}
  CallObserver<EchoMsg>* Chat(CallContext*, const EchoHandle&) override { return nullptr; }
  void Explicit(CallContext*, const EchoMsg_Strict&, const boost::intrusive_ptr<CallHandle<EchoMsg_Strict>>&) override {}
  CallObserver<EchoMsg_Strict>* StrictStream(CallContext*, const EchoHandle&) override { return nullptr; }

  EchoHandle last_unary() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_unary_;
  }

  void HoldAnswers() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void ReleaseAnswers() {
    std::vector<EchoHandle> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hold_ = false;
      held.swap(held_);
    }
    for (const EchoHandle& handle : held) Answer(handle);
  }

  Seen collected;

 private:
  bool AnswerNow(const EchoHandle& handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hold_) held_.push_back(handle);
    return !hold_;
  }

  std::mutex mutex_;
  EchoHandle last_unary_;
  bool hold_ = false;
  std::vector<EchoHandle> held_;
};

class CallHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
    server_.Register(&service_);
    server_.Listen(endpoint);
    stubs_ = std::make_unique<ozn::rpc::StubFactory>(client_.provider(), client_.dispatcher, client_.timers);
    std::promise<boost::optional<Echo::Stub>> created;
    stubs_->create<Echo::Stub>("call-handle-test", endpoint,
                               [&created](const boost::optional<Echo::Stub>& stub, ozn::rpc::StubCreationStatus) {
                                 created.set_value(stub);
                               });
    auto future = created.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    stub_ = future.get();
    ASSERT_TRUE(stub_);
  }

  void TearDown() override {
    log_.reset();
    stub_.reset();
    stubs_.reset();
    client_.Stop();
    server_.Stop();
    server_.Unregister(&service_);
  }

  // A failure during the capture shows on the terminal, and what was
  // captured follows once the capture ends.
  ozn::testing::LogCapture& Capture() {
    log_.reset();
    return log_.emplace();
  }

  Service service_;
  ProcessStack server_;
  ProcessStack client_;
  std::unique_ptr<ozn::rpc::StubFactory> stubs_;
  boost::optional<Echo::Stub> stub_;
  std::optional<ozn::testing::LogCapture> log_;
};

// A server's second ending and a status above 15 are refused; the client
// sees what went out before, and the server's call ends as logged.
TEST_F(CallHandleTest, ServerRefusesASecondLastAndAStatusThatCannotTravel) {
  struct Case {
    const char* request;
    std::vector<std::string> texts;
    int client_final;
    int server_final;
    const char* log;
  } cases[] = {
      {"last twice", {"first"}, Status::SUCCESS, Status::SUCCESS,
       "Can't send a message and complete already completed call"},
      {"code 99", {}, Status::INTERNAL, Status::INTERNAL, "Failed to add status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ozn::testing::LogCapture& log = Capture();
    Seen seen;
    Observer observer(seen);
    stub_->Unary(Text(c.request), &observer);
    ASSERT_TRUE(seen.WaitEnded());
    EXPECT_TRUE(log.WaitFor(c.log)) << log.Text();
    {
      std::lock_guard<std::mutex> lock(seen.mutex);
      EXPECT_EQ(seen.texts, c.texts);
      EXPECT_EQ(seen.final_code, c.client_final);
    }
    EchoHandle server_side = service_.last_unary();
    ASSERT_TRUE(server_side);
    EXPECT_TRUE(ozn::testing::Eventually([&] { return server_side->status().code == c.server_final; }))
        << server_side->status().code;
  }
}

// A client that ends its stream twice: the second is refused, the server
// hears the first only, and the call ends here with INTERNAL. The server
// holds its answer until then: an answer in between would end the call with
// SUCCESS first (the next test).
TEST_F(CallHandleTest, ClientsSecondDoneIsRefused) {
  ozn::testing::LogCapture& log = Capture();
  service_.HoldAnswers();
  Seen seen;
  Observer observer(seen);
  EchoHandle handle = stub_->Collect(&observer);
  handle->writer()->Next(Text("a"));
  handle->writer()->Done();
  handle->writer()->Done();
  ASSERT_TRUE(seen.WaitEnded());
  EXPECT_EQ(seen.final_code, Status::INTERNAL);
  EXPECT_TRUE(log.WaitFor("is done and can't send any more messages or complete the call")) << log.Text();
  service_.ReleaseAnswers();
  ASSERT_TRUE(service_.collected.WaitEnded());
  {
    std::lock_guard<std::mutex> lock(service_.collected.mutex);
    EXPECT_EQ(service_.collected.texts, std::vector<std::string>{"a"});
    EXPECT_EQ(service_.collected.remote, std::vector<int>{Status::SUCCESS});
  }
  // The late answer neither ends the call again nor changes its status.
  EXPECT_EQ(handle->status().code, Status::INTERNAL);
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.ends, 1);
  EXPECT_TRUE(seen.texts.empty());
}

// A Done after the call has ended is refused and leaves the call as it
// ended: its status stays SUCCESS and the observer hears no second end.
TEST_F(CallHandleTest, ClientsDoneAfterTheEndIsRefused) {
  ozn::testing::LogCapture& log = Capture();
  Seen seen;
  Observer observer(seen);
  EchoHandle handle = stub_->Collect(&observer);
  handle->writer()->Next(Text("a"));
  handle->writer()->Done();
  ASSERT_TRUE(seen.WaitEnded());
  EXPECT_EQ(seen.final_code, Status::SUCCESS);
  handle->writer()->Done();
  EXPECT_TRUE(log.WaitFor("Can't complete already completed call")) << log.Text();
  EXPECT_EQ(handle->status().code, Status::SUCCESS);
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.ends, 1);
  EXPECT_EQ(seen.texts, std::vector<std::string>{"gathered"});
}

// After a Cancel that found the call active, later writes are refused and
// never reach the server.
TEST_F(CallHandleTest, WritesAfterCancelAreRefused) {
  ozn::testing::LogCapture& log = Capture();
  Seen seen;
  Observer observer(seen);
  EchoHandle handle = stub_->Collect(&observer);
  handle->writer()->Next(Text("a"));
  handle->Cancel();
  handle->writer()->Next(Text("b"));
  handle->writer()->Done();
  ASSERT_TRUE(seen.WaitEnded());
  EXPECT_EQ(seen.final_code, Status::CANCELED);
  EXPECT_EQ(handle->status().code, Status::CANCELED);
  EXPECT_TRUE(log.WaitFor("Can't send a message in cancelled state")) << log.Text();
  EXPECT_TRUE(log.WaitFor("in cancelled state", 2)) << log.Text();
  ASSERT_TRUE(service_.collected.WaitEnded());
  std::lock_guard<std::mutex> lock(service_.collected.mutex);
  for (const std::string& text : service_.collected.texts) EXPECT_NE(text, "b");
  EXPECT_TRUE(service_.collected.remote.empty());
}

}  // namespace
