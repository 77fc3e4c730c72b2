// A unified message from a hub's connection, as the managers (or a peer
// that got hold of such a connection) may send it, handled by the
// messaging client service up to its reply.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/core/ref_counted.h"
#include "common/testing/manual_timer.h"
#include "proxy/mpa/messaging_client_service.h"
#include "rpc/binding/call_context.h"

namespace {

namespace messaging = talvor::ozn::messaging;
using Reply = messaging::GenericUnifiedMsg;

// Takes the reply and drops it: the fuzzer looks for crashes, not answers.
class Sink : public ozn::RefCounted<Sink, ozn::rpc::StreamWriter<Reply>> {
 public:
  void Next(const Reply& message) override { message.ByteSizeLong(); }
  void Last(const Reply& message) override { message.ByteSizeLong(); }
  void Done() override {}
  void Error(const ozn::rpc::Status&) override {}
};

class Handle : public ozn::RefCounted<Handle, ozn::rpc::CallHandle<Reply>> {
 public:
  ozn::rpc::Status status() const override { return ozn::rpc::Status(); }
  ozn::rpc::StreamWriter<Reply>* writer() const override { return sink_.get(); }
  void Cancel() override {}

 private:
  boost::intrusive_ptr<Sink> sink_{new Sink};
};

struct Engine : ozn::mpa::MessagingEngine {
  bool ProcessConfig(const messaging::ConfigurationMsg& config) override { return config.has_configuration_hash(); }
  void SendResetSignal() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozn::Logger::logLevel = ozn::OZN_FATAL;
  static ozn::testing::ManualTimerFactory timers;
  static auto engine = std::make_shared<Engine>();
  static ozn::mpa::ConfigHash hash;
  static ozn::mpa::MessagingClientService service(engine, timers, ozn::TimerClock::Real(), &hash,
                                                  [](const ozn::rpc::ServerContext&) { return true; });
  static const bool started = service.StartHeartbeat(30000);
  (void)started;
  messaging::GenericUnifiedMsg request;
  request.set_msg(std::string(reinterpret_cast<const char*>(data), size));
  ozn::rpc::CallContext context{ozn::rpc::ServerContext()};
  boost::intrusive_ptr<ozn::rpc::CallHandle<Reply>> handle(new Handle);
  service.RpcMsgHandler(&context, request, handle);
  return 0;
}
