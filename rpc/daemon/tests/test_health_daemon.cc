// Starts like a daemon does: provider, DaemonHealth on an RPC server, main
// loop on the main thread until a signal; then tears down in reverse order.
// Usage: ozn_test_health_daemon [options] <listen endpoint>...
//   --no-signals          SIGTERM is not handled
//   --no-health           DaemonHealth is not served
//   --echo                serves the test service talvor.ozn.rpctest.Echo
//                         (its Unary answers "who" with how the call came)
//   --suffix TEXT         version suffix DaemonHealth answers (default "test")
//   --endpoint-id ID      a local endpoint id announced to peers
//   --forward             relays streams for services and ids of other processes
//   --connect ENDPOINT    keeps a connection to another daemon, made before "ready"
//   --tls CA CERT KEY     PEM files: ssl endpoints listen as "srv", outgoing
//                         connections present CERT; peers must chain to CA
//   --log-file PATH       log lines go to PATH instead of stdout
// Prints "daemon: ready" once listening (and connected) and "daemon: stopped"
// after the tear-down.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "common/core/library_log_level.h"
#include "common/logging/logger.h"
#include "common/testing/files.h"
#include "common/testing/wait.h"
#include "ozn_rpc_test.rpc.pb.h"
#include "rpc/core/library_log_level.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/daemon/daemon_health_service.h"
#include "rpc/net/certificate.h"
#include "rpc/net/net_provider.h"
#include "rpc/net/tls_security.h"

namespace {

using talvor::ozn::rpctest::EchoMsg;
typedef boost::intrusive_ptr<ozn::rpc::CallHandle<EchoMsg>> EchoHandle;

// Answers the unary and server-streaming rpcs; the others are not used.
class EchoService : public talvor::ozn::rpctest::Echo::Service {
 public:
  explicit EchoService(std::string tag) : tag_(std::move(tag)) {}
  // "who" is answered with how the call came: "direct", or "relayed from "
  // and where the relaying process got it from.
  void Unary(ozn::rpc::CallContext* context, const EchoMsg& request, const EchoHandle& handle) override {
    EchoMsg answer = request;
    answer.set_text(tag_ + ":" + request.text());
    if (request.text() == "who") {
      const auto& server = context->server_context;
      answer.set_text(server.relayed() ? "relayed from " + server.relayed_from : std::string("direct"));
    }
    handle->writer()->Last(answer);
  }
  ozn::rpc::CallObserver<EchoMsg>* Collect(ozn::rpc::CallContext*, const EchoHandle&) override { return nullptr; }
  // `number` messages "<text><i>", then the end of the stream.
  void Expand(ozn::rpc::CallContext*, const EchoMsg& request, const EchoHandle& handle) override {
    for (int i = 0; i < request.number(); ++i) {
      EchoMsg msg;
      msg.set_text(request.text() + std::to_string(i));
      msg.set_number(i);
      handle->writer()->Next(msg);
    }
    handle->writer()->Done();
  }
  ozn::rpc::CallObserver<EchoMsg>* Chat(ozn::rpc::CallContext*, const EchoHandle&) override { return nullptr; }
  void Explicit(ozn::rpc::CallContext*, const talvor::ozn::rpctest::EchoMsg_Strict&,
                const boost::intrusive_ptr<ozn::rpc::CallHandle<talvor::ozn::rpctest::EchoMsg_Strict>>& handle)
      override {
    handle->writer()->Error(ozn::rpc::AppStatus::NOT_FOUND("unused"));
  }
  ozn::rpc::CallObserver<talvor::ozn::rpctest::EchoMsg_Strict>* StrictStream(ozn::rpc::CallContext*,
                                                                             const EchoHandle&) override {
    return nullptr;
  }

 private:
  const std::string tag_;
};

boost::intrusive_ptr<ozn::net::SecurityContext> TlsContext(const std::string& ca, const std::string& cert,
                                                           const std::string& key) {
  return ozn::net::NetSecurityContext::Builder(boost::asio::ssl::context::tlsv12,
                                               ozn::crypto::tls::APPROVED_TLS_CIPHER_SUITES,
                                               ozn::crypto::tls::APPROVED_TLS_CURVES)
      .TrustStore_AddCertificate(ozn::net::X509Certificate::FromPemData(ozn::testing::ReadFile(ca)))
      .UseCertificate(ozn::net::X509Certificate::FromPemData(ozn::testing::ReadFile(cert)))
      .UsePrivateKey(ozn::net::RSAPrivateKey::FromPemData(ozn::testing::ReadFile(key)))
      .release();
}

// Waits until the connection to `endpoint` is up and the names its peer
// announced are known to this process's resolvers.
void ConnectAndLearn(ozn::rpc::RpcTransport& transport, const std::string& endpoint) {
  std::promise<boost::shared_ptr<ozn::rpc::RpcConnection>> done;
  transport.GetConnection(ozn::net::Endpoint(endpoint),
                          [&done](const boost::system::error_code& error,
                                  const boost::shared_ptr<ozn::rpc::RpcConnection>& connection) {
                            done.set_value(error ? nullptr : connection);
                          });
  auto future = done.get_future();
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw std::runtime_error("no answer for a connection to " + endpoint);
  }
  boost::shared_ptr<ozn::rpc::RpcConnection> connection = future.get();
  if (!connection) throw std::runtime_error("no connection to " + endpoint);
  const bool learnt = ozn::testing::Eventually([&] {
    bool known = true;
    for (const auto& service : connection->remote_services()) {
      known = known && transport.service_resolver().TryGet(service);
    }
    for (const auto& id : connection->remote_endpoint_ids()) known = known && transport.endpoint_resolver().TryGet(id);
    return known;
  });
  if (!learnt) throw std::runtime_error("names of " + endpoint + " not learnt");
}

// The lines the tests wait for go to stdout even when the log does not, in
// one write so that log lines of other threads cannot split them.
void Say(const char* line) {
  std::fputs((std::string(line) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  oznLogConsoleOutput = true;
  ozn::Logger::logLevel = ozn::OZN_TRACE;
  ozn::core::library_log_level = ozn::OZN_TRACE;
  std::ofstream log_file;
  std::streambuf* console = std::cout.rdbuf();
  int rc = 0;
  try {
    boost::property_tree::ptree config;
    std::vector<std::string> endpoints, ids, connects, tls;
    bool health = true, echo = false, forward = false;
    std::string suffix = "test";
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--no-signals") {
        config.put("provider.stop_on_signals", "false");
      } else if (arg == "--no-health") {
        health = false;
      } else if (arg == "--echo") {
        echo = true;
      } else if (arg == "--forward") {
        forward = true;
      } else if (arg == "--suffix") {
        suffix = value();
      } else if (arg == "--endpoint-id") {
        ids.push_back(value());
      } else if (arg == "--connect") {
        connects.push_back(value());
      } else if (arg == "--log-file") {
        log_file.open(value());
        if (!log_file) throw std::runtime_error("cannot write the log file");
        std::cout.rdbuf(log_file.rdbuf());
        // A file takes all of it.
        ozn::rpc::library_log_level = ozn::OZN_TRACE;
      } else if (arg == "--tls") {
        for (int k = 0; k < 3; ++k) tls.push_back(value());
      } else {
        endpoints.push_back(arg);
      }
    }
    auto provider = std::make_unique<ozn::AsioOznProvider>(config);
    if (!tls.empty()) {
      auto context = TlsContext(tls[0], tls[1], tls[2]);
      provider->net().security_manager().reset_server_context("srv", context);
      provider->net().security_manager().default_client_context(context);
    }
    if (forward) provider->rpc().transport().EnableForwarding();
    talvor::ozn::ProductVersionMsg version;
    version.set_major(4);
    version.set_minor(2);
    version.set_suffix(suffix);
    auto health_service = std::make_unique<ozn::DaemonHealthService>(version);
    auto echo_service = std::make_unique<EchoService>(suffix);
    ozn::rpc::ServerBuilder builder = provider->rpc().NewServerBuilder();
    if (health) builder.RegisterService(health_service.get(), 0);
    if (echo) builder.RegisterService(echo_service.get(), 0);
    for (const auto& id : ids) builder.AddLocalEndpointId(id);
    for (const auto& endpoint : endpoints) {
      ozn::net::ConnectionOptions options;
      if (!tls.empty()) options.sctx_id = "srv";
      builder.AddListeningEndpoint(ozn::net::Endpoint(endpoint), options);
    }
    std::unique_ptr<ozn::rpc::Server> server(builder.BuildStarted());
    if (!server) throw std::runtime_error("server did not start");
    // The connections need the main loop running; "ready" is said from
    // that loop once they are up, so that by then SIGTERM is handled.
    ozn::rpc::RpcTransport& transport = provider->rpc().transport();
    ozn::AsioOznProvider* running = provider.get();
    std::thread connecting([&transport, connects, running] {
      try {
        for (const auto& endpoint : connects) ConnectAndLearn(transport, endpoint);
      } catch (const std::exception& e) {
        std::cerr << "failed to run: " << e.what() << std::endl;
        std::_Exit(1);
      }
      running->dispatcher().Post([] { Say("daemon: ready"); });
    });
    provider->Run(2);
    connecting.join();
    server.reset();
    echo_service.reset();
    health_service.reset();
    provider.reset();
    std::cout.flush();
    Say("daemon: stopped");
  } catch (const std::exception& e) {
    std::cerr << "failed to run: " << e.what() << std::endl;
    rc = 1;
  }
  std::cout.rdbuf(console);
  return rc;
}
