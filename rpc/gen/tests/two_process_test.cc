// Generated stubs and services between two processes: a forked server
// serves the test service, the test's process calls it through a stub from
// the stub factory, over TCP, Unix sockets and TLS, with every call kind.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "ozn_rpc_test.rpc.pb.h"
#include "process_stack.h"
#include "rpc/net/connection_options.h"
#include "rpc/net/tls_security.h"
#include "rpc/net/tests/tls_test_util.h"
#include "rpc/core/stub_factory.h"

namespace {

using namespace std::chrono_literals;
using ozn::rpc::AppStatus;
using ozn::rpc::CallContext;
using ozn::rpc::CallHandle;
using ozn::rpc::CallObserver;
using ozn::rpc::Status;
using talvor::ozn::rpctest::Echo;
using talvor::ozn::rpctest::EchoMsg;
using talvor::ozn::rpctest::EchoMsg_Strict;
typedef boost::intrusive_ptr<CallHandle<EchoMsg>> EchoHandle;

// More than one dispatcher thread per process, so that ordering across
// threads is part of what the test checks.
constexpr int kThreads = 2;

// Only Expand reads number, as the count of replies to send.
EchoMsg Text(const std::string& text, int number = 0) {
  EchoMsg msg;
  msg.set_text(text);
  msg.set_number(number);
  return msg;
}

// The served side: each rpc answers in the way its kind allows.
class EchoImpl : public Echo::Service {
 public:
  // Collects a client stream; answers when the client has ended it.
  class Gather : public CallObserver<EchoMsg> {
   public:
    // chat selects the mode: true answers each message as it arrives, false joins the texts and
    // answers once at the end.
    Gather(const EchoHandle& handle, bool chat) : handle_(handle), chat_(chat) {}
    void Next(const EchoMsg& msg) override {
      if (chat_) {
        handle_->writer()->Next(Text("re:" + msg.text()));
      } else {
        joined_ += msg.text();
      }
    }
    // The client has ended its stream. In chat mode the replies are already written and only Done
    // is left; otherwise Last sends the joined text, "ab" for "a" and "b", and needs no Done after
    // it.
    void RemoteStatus(const Status&) override {
      if (chat_) {
        handle_->writer()->Done();
      } else {
        handle_->writer()->Last(Text(joined_));
      }
    }
    // A Gather is allocated with new in Collect and Chat and frees itself here, so it must not
    // live on the stack and nothing may touch it after CallStatus.
    void CallStatus(const Status&) override { delete this; }

   private:
    // This counted reference keeps the handle alive for the replies until the observer deletes
    // itself.
    EchoHandle handle_;
    bool chat_;
    std::string joined_;
  };

  void Unary(CallContext* context, const EchoMsg& request, const EchoHandle& handle) override {
    // The header is optional: "hi" with the tag "t1" gives "echo:hi:t1", without a tag "echo:hi".
    const auto& headers = context->server_context.headers;
    auto tag = headers.find("tag");
    handle->writer()->Last(Text("echo:" + request.text() + (tag == headers.end() ? "" : ":" + tag->second)));
  }
  CallObserver<EchoMsg>* Collect(CallContext*, const EchoHandle& handle) override { return new Gather(handle, false); }
  void Expand(CallContext*, const EchoMsg& request, const EchoHandle& handle) override {
    // The text "n" with the number 3 gives "n0", "n1" and "n2". A number of zero or less sends no
    // message, just Done.
    for (int i = 0; i < request.number(); ++i) handle->writer()->Next(Text(request.text() + std::to_string(i)));
    handle->writer()->Done();
  }
  CallObserver<EchoMsg>* Chat(CallContext*, const EchoHandle& handle) override { return new Gather(handle, true); }
  void Explicit(CallContext*, const EchoMsg_Strict&,
                const boost::intrusive_ptr<CallHandle<EchoMsg_Strict>>& handle) override {
    handle->writer()->Error(AppStatus::NOT_FOUND("no such value"));
  }
  CallObserver<EchoMsg_Strict>* StrictStream(CallContext*, const EchoHandle&) override { return nullptr; }
};

// Used by both sides: ca is the authority to trust, own the certificate and key to present. The
// server's and the client's certificates are issued by the same CA, so one trust entry is enough
// on each side.
boost::intrusive_ptr<ozn::net::SecurityContext> TlsContext(const ozn::net::testing::TestCert& ca,
                                                           const ozn::net::testing::TestCert& own) {
  return ozn::net::NetSecurityContext::Builder(boost::asio::ssl::context::tlsv12,
                                               ozn::crypto::tls::APPROVED_TLS_CIPHER_SUITES,
                                               ozn::crypto::tls::APPROVED_TLS_CURVES)
      .TrustStore_AddCertificate(ozn::net::X509Certificate::FromPemData(ca.cert_pem))
      .UseCertificate(ozn::net::X509Certificate::FromPemData(own.cert_pem))
      .UsePrivateKey(ozn::net::RSAPrivateKey::FromPemData(own.key_pem))
      .release();
}

// What a call delivered to its observer.
class Collector : public CallObserver<EchoMsg> {
 public:
  // Callbacks come from the client's dispatcher threads while the test's thread may be reading, so
  // the texts and both statuses are guarded by mutex_.
  void Next(const EchoMsg& msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(msg.text());
  }
  void RemoteStatus(const Status& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    remote_ = status;
  }
  void CallStatus(const Status& status) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      final_ = status;
    }
    // Comes after final_ is stored, so the status is there when Wait returns, and outside the
    // lock, so the woken thread does not run into a held mutex. A second CallStatus would throw,
    // because a promise can be set only once.
    done_.set_value();
  }
  // Waits for CallStatus; the texts received by then.
  std::vector<std::string> Wait() {
    // The future can be taken only once, so Wait is called once per Collector. A timeout is
    // recorded as a test failure, and the texts received so far are still returned.
    EXPECT_EQ(done_.get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  Status final_status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return final_;
  }
  Status remote_status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  Status remote_;
  Status final_;
  std::promise<void> done_;
};

// Does without a mutex: the test reads the fields only after done is ready, which orders those
// reads after the writes made before set_value.
class StrictCollector : public CallObserver<EchoMsg_Strict> {
 public:
  void Next(const EchoMsg_Strict&) override { ++messages; }
  void CallStatus(const Status& status) override {
    final_status = status;
    done.set_value();
  }
  int messages = 0;
  Status final_status;
  std::promise<void> done;
};

// name becomes the suffix of the test's name and scheme the start of the endpoint. They differ for
// TLS, which is named "tls" but addressed as "ssl".
struct Transport {
  const char* name;
  const char* scheme;
};

// Runs the test against a server in a forked child. Two pipes tie the processes together: a byte
// on the ready pipe tells the parent that the child is listening, and closing the write end of the
// stop pipe tells the child to finish.
class TwoProcessTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    const std::string scheme = GetParam().scheme;
    if (scheme == "unix") {
      endpoint_ = "unix://" + dir_.file("echo.sock");
    } else {
      // The port is chosen before the fork, so both processes know the endpoint without having to
      // exchange it.
      endpoint_ = scheme + "://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
    }
    tls_ = scheme == "ssl";
    if (tls_) {
      // Made before the fork too, so that the child inherits the CA and its own certificate in
      // memory.
      ozn::net::testing::CertFactory factory(dir_);
      ca_ = factory.MakeCa("ca");
      server_cert_ = factory.Make("server", &ca_, -60, 3600);
      client_cert_ = factory.Make("client", &ca_, -60, 3600);
    }
    StartServer();
  }

  void TearDown() override {
    // server_ is still -1 if setup failed before the fork, and waitpid would take -1 to mean any
    // child.
    if (server_ > 0) {
      ::close(stop_fd_);
      // The close above gives the child end-of-file on its stop pipe. Waiting without it would
      // hang, since the child would still be blocked in read.
      int status = 0;
      ::waitpid(server_, &status, 0);
      // A child killed by a signal fails this check, and so does one that left with code 2 because
      // it could not report that it was ready.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }

  // Forks before this process starts any thread of its own.
  void StartServer() {
    int ready[2];
    int stop[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(stop), 0);
    // Both pipes must exist by now for the child to inherit them. fork copies only the calling
    // thread, so a lock held by another thread at this moment would stay locked in the child.
    server_ = ::fork();
    ASSERT_GE(server_, 0);
    // The child has to drop its copy of stop[1]: as long as it held a write end itself, its read
    // from stop[0] would never see end-of-file.
    if (server_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      ServeUntilClosed(ready[1], stop[0]);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_fd_ = stop[1];
    char c = 0;
    // Blocks until the child is listening. The parent has closed its own ready[1], so a child that
    // dies early makes read return 0 and the assertion fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "server did not start";
    ::close(ready[0]);
  }

  // The child's whole life. It leaves through _exit, so it does not return into the test runner,
  // run exit handlers inherited from the parent or flush copied output buffers.
  [[noreturn]] void ServeUntilClosed(int ready_fd, int stop_fd) {
    // Created after the fork, so the stack's threads belong to the child.
    auto stack = std::make_unique<ProcessStack>(kThreads);
    EchoImpl service;
    stack->Register(&service);
    ozn::net::ConnectionOptions options;
    if (tls_) {
      // The context is stored under this name and sctx_id refers to it for the listener, so the
      // two strings must match.
      stack->SetServerTls("srv", TlsContext(ca_, server_cert_));
      options.sctx_id = "srv";
    }
    stack->Listen(endpoint_, options);
    char c = 'r';
    // Sent only after Listen, so that the parent does not connect too early.
    if (::write(ready_fd, &c, 1) != 1) ::_exit(2);
    // Nothing is written to this pipe. read blocks until the parent closes its end or dies, then
    // returns 0 and the loop ends.
    while (::read(stop_fd, &c, 1) > 0) {
    }
    stack->Stop();
    stack->Unregister(&service);
    ::_exit(0);
  }

  ozn::net::testing::TempDir dir_;
  std::string endpoint_;
  bool tls_ = false;
  ozn::net::testing::TestCert ca_, server_cert_, client_cert_;
  pid_t server_ = -1;
  int stop_fd_ = -1;
};

TEST_P(TwoProcessTest, EveryCallKindThroughGeneratedStubs) {
  // Created in the test body because SetUp has forked by then; a stack made earlier would break
  // the rule that the fork comes before any threads.
  ProcessStack client(kThreads);
  if (tls_) client.SetClientTls(TlsContext(ca_, client_cert_));
  ozn::rpc::StubFactory stubs(client.provider(), client.dispatcher, client.timers);
  std::promise<boost::optional<Echo::Stub>> created;
  stubs.create<Echo::Stub>("two-process-test", endpoint_,
                           [&created](const boost::optional<Echo::Stub>& stub, ozn::rpc::StubCreationStatus status) {
                             EXPECT_EQ(status, ozn::rpc::StubCreationStatus::CREATED);
                             created.set_value(stub);
                           });
  auto future = created.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  boost::optional<Echo::Stub> stub = future.get();
  ASSERT_TRUE(stub);

  {  // Unary, with a header from the caller's context; the handle is dropped at once.
    Collector unary;
    ozn::rpc::ClientContext context;
    context.Add("tag", "t1");
    stub->Unary(context, Text("hi"), &unary);
    EXPECT_EQ(unary.Wait(), std::vector<std::string>{"echo:hi:t1"});
    EXPECT_TRUE(unary.final_status().ok());
    EXPECT_TRUE(unary.remote_status().ok());
  }
  {  // Client streaming: nothing goes out until the writer is used.
    Collector collect;
    auto handle = stub->Collect(&collect);
    ASSERT_NE(handle->writer(), nullptr);
    handle->writer()->Next(Text("a"));
    handle->writer()->Next(Text("b"));
    handle->writer()->Done();
    // Two messages come back as one text because Gather answers only after the client's Done.
    EXPECT_EQ(collect.Wait(), std::vector<std::string>{"ab"});
    EXPECT_TRUE(collect.final_status().ok());
    EXPECT_TRUE(handle->status().ok());
  }
  {  // Server streaming.
    Collector expand;
    auto handle = stub->Expand(Text("n", 3), &expand);
    // The single request goes out with the call itself, so the client gets no writer.
    EXPECT_EQ(handle->writer(), nullptr);
    EXPECT_EQ(expand.Wait(), (std::vector<std::string>{"n0", "n1", "n2"}));
    EXPECT_TRUE(expand.final_status().ok());
  }
  {  // Bidirectional.
    Collector chat;
    auto handle = stub->Chat(&chat);
    handle->writer()->Next(Text("x"));
    handle->writer()->Next(Text("y"));
    handle->writer()->Done();
    EXPECT_EQ(chat.Wait(), (std::vector<std::string>{"re:x", "re:y"}));
    EXPECT_TRUE(chat.final_status().ok());
  }
  {  // A status without a message reaches the caller, code and text.
    StrictCollector strict;
    EchoMsg_Strict request;
    request.set_value(1);
    stub->Explicit(request, &strict);
    ASSERT_EQ(strict.done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(strict.messages, 0);
    EXPECT_EQ(strict.final_status.code, Status::NOT_FOUND);
    EXPECT_EQ(strict.final_status.message, "no such value");
  }
  {  // The service returns no observer: the call fails with APPLICATION_ERROR.
    Collector refused;
    stub->StrictStream(&refused)->writer()->Done();
    refused.Wait();
    EXPECT_EQ(refused.final_status().code, Status::APPLICATION_ERROR);
  }
  // The stub is dropped before the stack it runs on is stopped.
  stub.reset();
  client.Stop();
}

// Each row runs the whole test once, and the lambda makes its name the suffix, as in
// Transports/TwoProcessTest.EveryCallKindThroughGeneratedStubs/tls.
INSTANTIATE_TEST_SUITE_P(Transports, TwoProcessTest,
                         ::testing::Values(Transport{"tcp", "tcp"}, Transport{"unix", "unix"},
                                           Transport{"tls", "ssl"}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

}  // namespace
