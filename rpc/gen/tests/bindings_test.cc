// The generator's output, compiled and run: method records, service records,
// server dispatch and client-side delivery of the generated bindings.
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "ozn_rpc_test.rpc.pb.h"
#include "talvor/ozn/net/proxy.rpc.pb.h"
#include "talvor/ozn/velkdb/velkdb.rpc.pb.h"

namespace {

using ozn::rpc::CallSide;
using ozn::rpc::RpcMethod;
using ozn::rpc::RpcMethodType;
using ozn::rpc::Status;
using talvor::ozn::rpctest::Echo;
using talvor::ozn::rpctest::EchoMsg;
using talvor::ozn::rpctest::EchoMsg_Strict;
using talvor::ozn::velkdb::VelkDb;
using talvor::ozn::velkdb::VelkDbOps;

// The view does not own the bytes, so the string has to outlive it; a temporary is fine within a
// single call expression. The casts only fit the view's non-const element type.
ozn::array_view<unsigned char> View(const std::string& bytes) {
  return ozn::array_view<unsigned char>(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                                        bytes.size());
}

std::string Encode(const google::protobuf::Message& msg) { return msg.SerializeAsString(); }

// A field-1 varint that never ends: no message decodes from it.
const std::string kGarbage("\x08\xff\xff", 3);

// Compares the static records of the generated stubs with texts spelled out by hand, so a slip in
// the generator's naming or option reading shows up against an independent source.
TEST(MethodRecords, HoldTheTextsKindAndClientSide) {
  struct Case {
    const RpcMethod& record;
    const char* package;
    const char* service;
    const char* method;
    RpcMethodType type;
  };
  const Case cases[] = {
      {Echo::Stub::_rpcmethod_Unary, "talvor.ozn.rpctest", "Echo", "Unary", RpcMethodType::RMT_SIMPLE},
      {Echo::Stub::_rpcmethod_Collect, "talvor.ozn.rpctest", "Echo", "Collect", RpcMethodType::RMT_CLIENT_STREAMING},
      {Echo::Stub::_rpcmethod_Expand, "talvor.ozn.rpctest", "Echo", "Expand", RpcMethodType::RMT_SERVER_STREAMING},
      {Echo::Stub::_rpcmethod_Chat, "talvor.ozn.rpctest", "Echo", "Chat", RpcMethodType::RMT_BIDI_STREAMING},
      // Both options present and false.
      {Echo::Stub::_rpcmethod_Explicit, "talvor.ozn.rpctest", "Echo", "Explicit", RpcMethodType::RMT_SIMPLE},
      {talvor::ozn::rpctest::Second::Stub::_rpcmethod_Ping, "talvor.ozn.rpctest", "Second", "Ping",
       RpcMethodType::RMT_SIMPLE},
      {VelkDb::Stub::_rpcmethod_Put, "talvor.ozn.velkdb", "VelkDb", "Put", RpcMethodType::RMT_CLIENT_STREAMING},
      {VelkDb::Stub::_rpcmethod_FlushByBlockId, "talvor.ozn.velkdb", "VelkDb", "FlushByBlockId",
       RpcMethodType::RMT_CLIENT_STREAMING},
      {VelkDb::Stub::_rpcmethod_Monitor, "talvor.ozn.velkdb", "VelkDb", "Monitor",
       RpcMethodType::RMT_SERVER_STREAMING},
      {VelkDb::Stub::_rpcmethod_ConfigureMonitor, "talvor.ozn.velkdb", "VelkDb", "ConfigureMonitor",
       RpcMethodType::RMT_SIMPLE},
      {VelkDb::Stub::_rpcmethod_GetMerkleTree, "talvor.ozn.velkdb", "VelkDb", "GetMerkleTree",
       RpcMethodType::RMT_SIMPLE},
      {VelkDbOps::Stub::_rpcmethod_LoadSchema, "talvor.ozn.velkdb", "VelkDbOps", "LoadSchema",
       RpcMethodType::RMT_SIMPLE},
      {talvor::ozn::net::NetProxy::Stub::_rpcmethod_Stream, "talvor.ozn.net", "NetProxy", "Stream",
       RpcMethodType::RMT_BIDI_STREAMING},
  };
  for (const Case& c : cases) {
    // For VelkDb's Put this gives "talvor.ozn.velkdb.VelkDb", and adding "/Put" gives the full
    // method name that the record must carry.
    const std::string full = std::string(c.package) + "." + c.service;
    SCOPED_TRACE(full + "/" + c.method);
    EXPECT_STREQ(c.record.package_name, c.package);
    EXPECT_STREQ(c.record.service_name, c.service);
    EXPECT_EQ(c.record.full_service_name, full);
    EXPECT_STREQ(c.record.method_name, c.method);
    EXPECT_EQ(c.record.full_method_name, full + "/" + c.method);
    EXPECT_EQ(c.record.type, c.type);
    EXPECT_EQ(c.record.side, CallSide::CLIENT);
  }
}

// The numbers count from 0 within each service, so 15 marks the sixteenth rpc of VelkDb while
// VelkDbOps starts again at 0. Reordering or inserting rpcs in a schema shifts them and breaks
// these expectations.
TEST(MethodRecords, EnumerationFollowsDeclarationOrder) {
  EXPECT_EQ(talvor::ozn::velkdb::VelkDbMethod_Put, 0);
  EXPECT_EQ(talvor::ozn::velkdb::VelkDbMethod_GetMerkleTree, 15);
  EXPECT_EQ(talvor::ozn::velkdb::VelkDbOpsMethod_GetClientCertificate, 6);
  EXPECT_EQ(talvor::ozn::rpctest::EchoMethod_StrictStream, 5);
  // The bidirectional rpc takes the client-streaming server variant.
  EXPECT_TRUE(talvor::ozn::rpctest::EchoMethods<talvor::ozn::rpctest::EchoMethod_Chat>::kClientStreaming);
  // Expand streams only its responses, so its request still arrives as one message and the server
  // takes the single-request form.
  EXPECT_FALSE(talvor::ozn::rpctest::EchoMethods<talvor::ozn::rpctest::EchoMethod_Expand>::kClientStreaming);
}

// Records what reaches the service and answers as told.
class EchoService : public Echo::Service {
 public:
  // STD carries a text in what() and INT is no std::exception, so the two exercise separate catch
  // paths in the handler.
  enum class Throw { NONE, STD, INT };

  // Stream observer for Collect. It lives on the heap and frees itself in CallStatus, so each one
  // handed out needs exactly one final status. It writes through a reference to the service, which
  // therefore has to outlive it.
  class Observer : public ozn::rpc::CallObserver<EchoMsg> {
   public:
    explicit Observer(EchoService& owner) : owner_(owner) {}
    void Next(const EchoMsg& msg) override {
      // Throws before recording, so a refused message leaves no trace in streamed. The flag is
      // read on each message, which lets a test switch it while the stream is open.
      if (owner_.observer_throws) throw std::runtime_error("observer refused");
      owner_.streamed.push_back(msg.text());
    }
    void CallStatus(const Status& status) override {
      owner_.final_status = status;
      // The handler must not touch the observer after this.
      delete this;
      // Throwing after the delete is sound because no member is used any more. The caller gets a
      // failure to report at the very moment the observer is gone.
      throw 7;
    }

   private:
    EchoService& owner_;
  };

  // Keeps what the stream brings, as the store's write streams do.
  class Keeper : public ozn::rpc::KeepingCallObserver<EchoMsg> {
   public:
    explicit Keeper(EchoService& owner) : owner_(owner) {}
    // Takes the decoded message as an rvalue and moves it into the service, so a large payload
    // need not be copied to be kept.
    void Keep(EchoMsg&& msg) override {
      if (owner_.observer_throws) throw std::runtime_error("keeper refused");
      owner_.kept.push_back(std::move(msg));
    }
    void CallStatus(const Status& status) override {
      owner_.final_status = status;
      delete this;
    }

   private:
    EchoService& owner_;
  };

  void Unary(ozn::rpc::CallContext* context, const EchoMsg& request,
             const boost::intrusive_ptr<ozn::rpc::CallHandle<EchoMsg>>& handle) override {
    // Everything is recorded before the throw, so a call that fails still counts as having reached
    // the service, unlike one whose payload could not be decoded.
    ++unary_calls;
    last_text = request.text();
    last_client_id = context->server_context.client_id;
    if (throws == Throw::STD) throw std::runtime_error("service refused");
    if (throws == Throw::INT) throw 42;
  }
  ozn::rpc::CallObserver<EchoMsg>* Collect(ozn::rpc::CallContext*,
                                           const boost::intrusive_ptr<ozn::rpc::CallHandle<EchoMsg>>&) override {
    // keeping is looked at first and wins over no_observer. The caller gets a raw pointer, and the
    // observer ends its own life in CallStatus.
    if (keeping) return new Keeper(*this);
    return no_observer ? nullptr : new Observer(*this);
  }
  void Expand(ozn::rpc::CallContext*, const EchoMsg&,
              const boost::intrusive_ptr<ozn::rpc::CallHandle<EchoMsg>>&) override {}
  ozn::rpc::CallObserver<EchoMsg>* Chat(ozn::rpc::CallContext*,
                                        const boost::intrusive_ptr<ozn::rpc::CallHandle<EchoMsg>>&) override {
    // Chat, like Expand and StrictStream, is not run by these tests; the override is there because
    // the generated base declares it pure virtual.
    return nullptr;
  }
  void Explicit(ozn::rpc::CallContext*, const EchoMsg_Strict&,
                const boost::intrusive_ptr<ozn::rpc::CallHandle<EchoMsg_Strict>>&) override {
    // Shares its counter with Unary, so unary_calls covers both single-request overrides.
    ++unary_calls;
  }
  ozn::rpc::CallObserver<EchoMsg_Strict>* StrictStream(
      ozn::rpc::CallContext*, const boost::intrusive_ptr<ozn::rpc::CallHandle<EchoMsg>>&) override {
    return nullptr;
  }

  Throw throws = Throw::NONE;
  bool no_observer = false;
  bool observer_throws = false;
  bool keeping = false;
  // What a Keeper took over, as whole messages; streamed further down holds just the texts that a
  // plain Observer saw.
  std::vector<EchoMsg> kept;
  int unary_calls = 0;
  std::string last_text;
  std::string last_client_id;
  std::vector<std::string> streamed;
  // A copy held by the service, since the observer that received the status has been deleted by
  // the time a test looks.
  Status final_status;
};

// The generated service() appends methods in declaration order, so for Echo index 0 is Unary and 1
// is Collect. The reference is good only as long as the service, whose destructor deletes the
// record.
ozn::rpc::RpcServiceMethod& MethodAt(ozn::rpc::RpcService& record, size_t i) { return record.methods[i]; }

// Makes a server-side call by hand, so that handlers can be run directly without a connection. The
// method goes in by address and should outlive the call.
boost::intrusive_ptr<ozn::rpc::RpcCall> ServerCall(const RpcMethod& method) {
  return new ozn::rpc::RpcCall(CallSide::SERVER, ozn::rpc::CallType::UNARY, 1, nullptr, &method, nullptr);
}

TEST(ServiceRecord, BuiltOnceInDeclarationOrderWithServerSide) {
  EchoService service;
  ozn::rpc::RpcService& record = service.service();
  // The first service() call builds the record and stores it; later ones return the same object.
  // Building it anew would leave earlier method references pointing at another record.
  EXPECT_EQ(&record, &service.service());
  EXPECT_STREQ(record.name, "talvor.ozn.rpctest.Echo");
  const RpcMethod* client[] = {&Echo::Stub::_rpcmethod_Unary,  &Echo::Stub::_rpcmethod_Collect,
                               &Echo::Stub::_rpcmethod_Expand, &Echo::Stub::_rpcmethod_Chat,
                               &Echo::Stub::_rpcmethod_Explicit, &Echo::Stub::_rpcmethod_StrictStream};
  // Has to be an assertion that ends the test, because the loop uses the same index on both
  // arrays.
  ASSERT_EQ(record.methods.size(), std::size(client));
  for (size_t i = 0; i < record.methods.size(); ++i) {
    const ozn::rpc::RpcServiceMethod& m = MethodAt(record, i);
    SCOPED_TRACE(m.full_method_name);
    // The texts are compared by content, not by address. Client and server records must agree on
    // all of them and on the kind; only the side differs.
    EXPECT_STREQ(m.full_method_name, client[i]->full_method_name);
    EXPECT_STREQ(m.package_name, client[i]->package_name);
    EXPECT_STREQ(m.service_name, client[i]->service_name);
    EXPECT_STREQ(m.full_service_name, client[i]->full_service_name);
    EXPECT_STREQ(m.method_name, client[i]->method_name);
    EXPECT_EQ(m.type, client[i]->type);
    EXPECT_EQ(m.side, CallSide::SERVER);
  }
}

TEST(ServiceRecord, SingleRequestRpcsShareOneHandlerStreamingOnesGetTheirOwn) {
  EchoService service;
  ozn::rpc::RpcService& record = service.service();
  // A single-request handler belongs to its method and is handed out again on each call, so the
  // test must not delete it.
  ozn::rpc::MethodHandler* unary = MethodAt(record, 0).handler();
  EXPECT_EQ(unary, MethodAt(record, 0).handler());
  // A streaming handler belongs to whoever asked for it, hence the unique_ptr. Both are kept alive
  // together, as otherwise the second could land at the freed address of the first and look like
  // the same object.
  std::unique_ptr<ozn::rpc::MethodHandler> first(MethodAt(record, 1).handler());
  std::unique_ptr<ozn::rpc::MethodHandler> second(MethodAt(record, 1).handler());
  EXPECT_NE(first.get(), second.get());
  // No request stream on a single-request rpc.
  EXPECT_EQ(unary->RunObserverNext(View("")).code, Status::INTERNAL);
  EXPECT_EQ(unary->RunObserverRemoteStatus(Status(Status::SUCCESS)).code, Status::INTERNAL);
  EXPECT_EQ(unary->RunObserverCallStatus(Status(Status::SUCCESS)).code, Status::INTERNAL);
}

TEST(ServerDispatch, SingleRequestRunsTheOverrideOrTurnsFailuresIntoStatuses) {
  EchoMsg hello;
  hello.set_text("hello");
  const std::string encoded = Encode(hello);
  struct Case {
    const char* name;
    std::string payload;
    EchoService::Throw throws;
    int32_t code;
    int calls;
    // Text that must appear in the log, or null to skip that check. A trailing newline in it shows
    // that nothing follows the method name when the exception carries no message.
    const char* logged;
  };
  const Case cases[] = {
      {"decodes", encoded, EchoService::Throw::NONE, Status::SUCCESS, 1, nullptr},
      {"empty payload is an empty request", "", EchoService::Throw::NONE, Status::SUCCESS, 1, nullptr},
      {"undecodable", kGarbage, EchoService::Throw::NONE, Status::DATA_LOSS, 0,
       "Failed to parse payload (3 bytes) for talvor.ozn.rpctest.Echo/Unary"},
      {"std exception", encoded, EchoService::Throw::STD, Status::APPLICATION_ERROR, 1,
       "Exception occurred in service implementation for talvor.ozn.rpctest.Echo/Unary: service refused"},
      {"other exception", encoded, EchoService::Throw::INT, Status::APPLICATION_ERROR, 1,
       "Exception occurred in service implementation for talvor.ozn.rpctest.Echo/Unary\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service for each case starts the counter at 0, so calls is an exact number and not a
    // running total.
    EchoService service;
    service.throws = c.throws;
    ozn::rpc::RpcServiceMethod& method = MethodAt(service.service(), 0);
    ozn::rpc::ServerContext context;
    context.client_id = "client-7";
    const ozn::array_view<unsigned char> payload = View(c.payload);
    // Capturing starts just before the call and ends before the checks, so the searched lines are
    // those of this one call.
    ozn::testing::LogCapture log;
    Status result = method.handler()->RunHandler({ServerCall(method), context, payload});
    const std::string lines = log.Stop();
    EXPECT_EQ(result.code, c.code);
    // The exception's text goes to the log only. The status has just the code, so the caller
    // learns nothing of "service refused".
    EXPECT_TRUE(result.message.empty());
    EXPECT_EQ(service.unary_calls, c.calls);
    if (c.logged != nullptr) {
      EXPECT_NE(lines.find(c.logged), std::string::npos) << lines;
    }
    if (c.code == Status::SUCCESS) {
      // An empty payload decodes to a message with no fields set, whose text reads as empty.
      EXPECT_EQ(service.last_text, c.payload.empty() ? "" : "hello");
      EXPECT_EQ(service.last_client_id, "client-7");
    }
  }
}

TEST(ServerDispatch, RefusesPayloadsTheDecoderCannotTake) {
  EchoService service;
  ozn::rpc::RpcServiceMethod& method = MethodAt(service.service(), 0);
  // Never read: the length alone is refused.
  static unsigned char byte = 0;
  // The cast comes before the addition, because INT_MAX + 1 would overflow an int; the result is
  // 2147483648, one more than a length held in an int can express. Only one byte backs the view,
  // so reading on would leave the object.
  const ozn::array_view<unsigned char> huge(&byte, static_cast<size_t>(INT_MAX) + 1);
  EXPECT_EQ(method.handler()->RunHandler({ServerCall(method), {}, huge}).code, Status::DATA_LOSS);
  EXPECT_EQ(service.unary_calls, 0);

  std::unique_ptr<ozn::rpc::MethodHandler> stream(MethodAt(service.service(), 1).handler());
  const ozn::array_view<unsigned char> none;
  // Opening the stream makes the service create its observer, which must exist before any message
  // or status is sent to it.
  ASSERT_TRUE(stream->RunHandler({ServerCall(method), {}, none}).ok());
  EXPECT_EQ(stream->RunObserverNext(huge).code, Status::DATA_LOSS);
  EXPECT_TRUE(service.streamed.empty());
  // Ends the stream so that the observer frees itself. It throws while doing so, and that is why
  // even this delivery reports APPLICATION_ERROR.
  EXPECT_TRUE(stream->RunObserverCallStatus(Status(Status::CANCELED)).code == Status::APPLICATION_ERROR);
}

TEST(ServerDispatch, ClientStreamReachesTheServiceObserver) {
  EchoService service;
  ozn::rpc::RpcServiceMethod& method = MethodAt(service.service(), 1);
  std::unique_ptr<ozn::rpc::MethodHandler> handler(method.handler());
  const ozn::array_view<unsigned char> none;
  // RunHandler calls Collect and keeps the observer it returns; the calls below all go to that one
  // observer. The empty view stands for a call that opens without a message.
  ASSERT_TRUE(handler->RunHandler({ServerCall(method), {}, none}).ok());

  EchoMsg a;
  a.set_text("a");
  // Held in a variable because it is sent twice and the view only points into it.
  const std::string encoded = Encode(a);
  EXPECT_TRUE(handler->RunObserverNext(View(encoded)).ok());
  EXPECT_TRUE(handler->RunObserverNext(View("")).ok());
  {
    ozn::testing::LogCapture log;
    // A message that cannot be decoded is refused without closing the stream: the next one still
    // gets as far as the observer.
    EXPECT_EQ(handler->RunObserverNext(View(kGarbage)).code, Status::DATA_LOSS);
    EXPECT_NE(log.Stop().find("Failed to parse payload (3 bytes) for talvor.ozn.rpctest.Echo/Collect"),
              std::string::npos);
  }
  service.observer_throws = true;
  {
    ozn::testing::LogCapture log;
    EXPECT_EQ(handler->RunObserverNext(View(encoded)).code, Status::APPLICATION_ERROR);
    EXPECT_NE(log.Stop().find("Exception occurred in Observer::Next for talvor.ozn.rpctest.Echo/Collect: "
                              "observer refused"),
              std::string::npos);
  }
  // The base's RemoteStatus does nothing.
  EXPECT_TRUE(handler->RunObserverRemoteStatus(Status(Status::SUCCESS)).ok());
  // The observer deletes itself and throws; the status still reaches it
  // unchanged, and it is not touched afterwards.
  EXPECT_EQ(handler->RunObserverCallStatus(Status(Status::NOT_FOUND, "gone")).code, Status::APPLICATION_ERROR);
  EXPECT_EQ(service.final_status.code, Status::NOT_FOUND);
  EXPECT_EQ(service.final_status.message, "gone");
  // Five deliveries leave two entries: "a" and the empty message. The garbage failed before the
  // observer, the refused one threw before it was stored, and the final status adds no text.
  EXPECT_EQ(service.streamed, (std::vector<std::string>{"a", ""}));
}

TEST(ServerDispatch, KeepingObserverIsHandedEachDecodedMessage) {
  EchoService service;
  service.keeping = true;
  ozn::rpc::RpcServiceMethod& method = MethodAt(service.service(), 1);
  std::unique_ptr<ozn::rpc::MethodHandler> handler(method.handler());
  const ozn::array_view<unsigned char> none;
  ASSERT_TRUE(handler->RunHandler({ServerCall(method), {}, none}).ok());
  EchoMsg a, b;
  // Long enough that the text sits outside the string object itself, so a message wrongly moved
  // from would show up as changed in the comparisons below.
  a.set_text(std::string(4096, 'a'));
  b.set_text("b");
  EXPECT_TRUE(handler->RunObserverNext(View(Encode(a))).ok());
  EXPECT_TRUE(handler->RunObserverNext(View(Encode(b))).ok());
  EXPECT_EQ(handler->RunObserverNext(View(kGarbage)).code, Status::DATA_LOSS);
  service.observer_throws = true;
  {
    ozn::testing::LogCapture log;
    EXPECT_EQ(handler->RunObserverNext(View(Encode(b))).code, Status::APPLICATION_ERROR);
    EXPECT_NE(log.Stop().find("Observer::Next for talvor.ozn.rpctest.Echo/Collect: keeper refused"),
              std::string::npos);
  }
  // Ends the test if the count is off, since the next lines index into kept. The garbage and the
  // refused message must not be among the two.
  ASSERT_EQ(service.kept.size(), 2u);
  EXPECT_EQ(service.kept[0].text(), a.text());
  EXPECT_EQ(service.kept[1].text(), "b");
  // Unlike Observer, a Keeper does not throw here, so the final status succeeds. The keeper
  // deletes itself in this call, which is why the next part needs a new one.
  EXPECT_TRUE(handler->RunObserverCallStatus(Status(Status::SUCCESS)).ok());
  EXPECT_EQ(service.final_status.code, Status::SUCCESS);

  // Fed through Next, a keeper keeps a copy and the caller's message stays whole.
  service.observer_throws = false;
  auto* keeper = new EchoService::Keeper(service);
  // Calls through the plain observer type, as code would that knows nothing of keeping. Next
  // receives a const reference, so the message has to be copied before Keep can take it.
  static_cast<ozn::rpc::CallObserver<EchoMsg>*>(keeper)->Next(a);
  EXPECT_EQ(a.text(), std::string(4096, 'a'));
  EXPECT_EQ(service.kept.back().text(), a.text());
  // Not just a formality: this is what frees the keeper, and the pointer must not be used
  // afterwards.
  keeper->CallStatus(Status(Status::SUCCESS));
}

// A null observer from the service must fail the call when it opens, before any message could be
// sent to it. The reason is logged with its error code while the returned status stays without
// text.
TEST(ServerDispatch, ClientStreamWithoutObserverFails) {
  EchoService service;
  service.no_observer = true;
  ozn::rpc::RpcServiceMethod& method = MethodAt(service.service(), 1);
  std::unique_ptr<ozn::rpc::MethodHandler> handler(method.handler());
  const ozn::array_view<unsigned char> none;
  ozn::testing::LogCapture log;
  Status result = handler->RunHandler({ServerCall(method), {}, none});
  EXPECT_EQ(result.code, Status::APPLICATION_ERROR);
  EXPECT_TRUE(result.message.empty());
  const std::string lines = log.Stop();
  EXPECT_NE(lines.find("errorCode=\"RPC106\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("Service method implementation returned no observer for talvor.ozn.rpctest.Echo/Collect"),
            std::string::npos);
}

// Counts calls of what(), to show that no record means no what().
struct CountingError : std::exception {
  // Static because the exception object is gone once it has been caught, while the test reads the
  // count later.
  static int what_calls;
  const char* what() const noexcept override {
    ++what_calls;
    return "counted";
  }
};
int CountingError::what_calls = 0;

// Client-side observer whose flags choose how it misbehaves. Both throws come before the push, so
// texts lists only messages it accepted.
class ResponseObserver : public ozn::rpc::CallObserver<EchoMsg> {
 public:
  void Next(const EchoMsg& msg) override {
    if (throw_counting) throw CountingError();
    if (throw_int) throw 1;
    texts.push_back(msg.text());
  }
  void CallStatus(const Status& status) override {
    final_status = status;
    // Comes last because no member may be touched after it. It may be set only on an observer made
    // with new; the tests that put one on the stack leave it false.
    if (delete_self) delete this;
  }
  bool throw_counting = false;
  bool throw_int = false;
  bool delete_self = false;
  std::vector<std::string> texts;
  Status final_status;
};

TEST(ClientDelivery, ConsumerDecodesForTheObserverAndGuardsIt) {
  ResponseObserver observer;
  // The observer is declared first and so outlives the consumer, which works on a plain pointer to
  // it.
  ozn::rpc::client::detail::StreamConsumer<EchoMsg> consumer(&observer, Echo::Stub::_rpcmethod_Expand);
  ozn::rpc::ServerContext with_headers;
  with_headers.client_id = "x";
  with_headers.headers["k"] = "v";
  // Response headers are accepted without reaching the observer, whose texts at the end hold
  // nothing but the two good messages.
  EXPECT_TRUE(consumer.Prepare(with_headers).ok());

  EchoMsg one;
  one.set_text("one");
  const std::string encoded = Encode(one);
  EXPECT_TRUE(consumer.Next(View(encoded)).ok());
  EXPECT_TRUE(consumer.Next(View("")).ok());
  {
    ozn::testing::LogCapture log;
    EXPECT_EQ(consumer.Next(View(kGarbage)).code, Status::DATA_LOSS);
    const std::string lines = log.Stop();
    EXPECT_NE(lines.find("Failed to parse payload (3 bytes) for talvor.ozn.rpctest.Echo/Expand"), std::string::npos);
    EXPECT_NE(lines.find("errorCode=\"RPC400\""), std::string::npos);
  }
  // Set only after the decoding failure was checked, so each error code has a single possible
  // cause.
  observer.throw_int = true;
  {
    ozn::testing::LogCapture log;
    EXPECT_EQ(consumer.Next(View(encoded)).code, Status::APPLICATION_ERROR);
    EXPECT_NE(log.Stop().find("Exception occurred in Observer::Next for talvor.ozn.rpctest.Echo/Expand\n"),
              std::string::npos);
  }
  observer.throw_int = false;
  EXPECT_TRUE(consumer.RemoteStatus(Status(Status::SUCCESS)).ok());
  // The result says whether delivery worked, not how the call ended: an ABORTED status handed over
  // properly still returns ok.
  EXPECT_TRUE(consumer.CallStatus(Status(Status::ABORTED, "why")).ok());
  EXPECT_EQ(observer.final_status.code, Status::ABORTED);
  EXPECT_EQ(observer.final_status.message, "why");
  EXPECT_EQ(observer.texts, (std::vector<std::string>{"one", ""}));
}

TEST(ClientDelivery, NoRecordAndNoWhatBelowErrorLevel) {
  ResponseObserver observer;
  observer.throw_counting = true;
  ozn::rpc::client::detail::StreamConsumer<EchoMsg> consumer(&observer, Echo::Stub::_rpcmethod_Unary);
  // The log level is global to the process, so it is saved here and put back before the checks, or
  // later tests would run without their log records.
  const int32_t saved = ozn::rpc::library_log_level;
  ozn::rpc::library_log_level = ozn::OZN_FATAL;
  // The counter is static and keeps its value between uses, so it starts from 0 here.
  CountingError::what_calls = 0;
  ozn::testing::LogCapture log;
  // An empty payload decodes, so this one reaches the observer and throws, while the garbage after
  // it fails in the decoder. Both codes must come back even with logging off.
  EXPECT_EQ(consumer.Next(View("")).code, Status::APPLICATION_ERROR);
  EXPECT_EQ(consumer.Next(View(kGarbage)).code, Status::DATA_LOSS);
  ozn::rpc::library_log_level = saved;
  // Asking for what() is work done just for the log record, so with no record it must not happen
  // at all.
  EXPECT_EQ(CountingError::what_calls, 0);
  EXPECT_EQ(log.Stop().find("Exception occurred"), std::string::npos);
}

TEST(ClientDelivery, ObserverMayDeleteItselfInCallStatus) {
  // Allocated with new because it deletes itself in CallStatus; the test neither frees it nor uses
  // it afterwards.
  auto* observer = new ResponseObserver;
  observer->delete_self = true;
  auto consumer = boost::make_shared<ozn::rpc::client::detail::StreamConsumer<EchoMsg>>(
      observer, Echo::Stub::_rpcmethod_Unary);
  boost::shared_ptr<ozn::rpc::MessageConsumer> as_consumer = consumer;
  // The observer is gone before this call returns, so the consumer has to finish and report
  // success without touching it again.
  EXPECT_TRUE(as_consumer->CallStatus(Status(Status::SUCCESS)).ok());
  // Reached through either base, the consumer is one object.
  ozn::rpc::CallObserverInvoker& invoker = *consumer;
  // The two bases may sit at different offsets in the object, so the invoker is cast back down to
  // the full type before the addresses are compared.
  EXPECT_EQ(static_cast<void*>(consumer.get()),
            static_cast<void*>(static_cast<ozn::rpc::client::detail::StreamConsumer<EchoMsg>*>(&invoker)));
}

}  // namespace
