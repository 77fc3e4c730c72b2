/*
 * Runs a private RabbitMQ server as a child process for a test. Start() makes the certificate and
 * picks three ports, then hands over to Launch(), which writes the configuration into dir_, spawns
 * the server and waits until it takes connections. Restart() is Stop() followed by Launch(), so
 * ports, certificate and password carry over from the earlier Start(). Failures of the start steps
 * leave their reason in error_.
 */
#include "common/testing/amqp_broker.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "common/testing/ports.h"

namespace ozn::testing {

namespace {

constexpr const char* kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
constexpr std::chrono::seconds kStartLimit{60};

bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Letters and digits only, so the value can stand unquoted in rabbit.conf.
std::string RandomSecret() {
  std::random_device device;
  std::string secret;
  for (int i = 0; i < 24; ++i) secret += "abcdefghijklmnopqrstuvwxyz0123456789"[device() % 36];
  return secret;
}

}  // namespace

AmqpBroker::AmqpBroker() : password_(RandomSecret()) {}

AmqpBroker::~AmqpBroker() { Stop(); }

bool AmqpBroker::Available() { return std::filesystem::exists(kServer); }

bool AmqpBroker::MakeCertificate() {
  certificate_ = dir_.file("broker.pem");
  // -nodes leaves the key without a passphrase, so the server can load it unattended.
  const ProcessResult made = RunProcess(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_.file("broker.key"),
       "-out", certificate_, "-days", "2", "-subj", "/CN=ozn-test-broker"});
  if (!made.ok()) {
    error_ = "openssl req: " + made.Describe();
    return false;
  }
  const ProcessResult digest =
      RunProcess({"openssl", "x509", "-in", certificate_, "-noout", "-fingerprint", "-sha256"});
  // "sha256 Fingerprint=AB:CD:..."
  const size_t at = digest.out.find('=');
  if (!digest.ok() || at == std::string::npos) {
    error_ = "openssl x509: " + digest.Describe();
    return false;
  }
  const std::string hex = digest.out.substr(at + 1);
  // Each byte takes two digits and a colon, so byte i starts at i * 3: in "AB:CD", i = 1 reads
  // "CD" at offset 3 and stores 205.
  for (size_t i = 0; i < thumbprint_.size(); ++i) {
    thumbprint_[i] = static_cast<uint8_t>(std::stoul(hex.substr(i * 3, 2), nullptr, 16));
  }
  return true;
}

bool AmqpBroker::Start() {
  if (!Available()) {
    error_ = std::string(kServer) + " is not installed";
    return false;
  }
  if (!MakeCertificate()) return false;
  // Chosen here and not in Launch(), so that a restart comes back on the same ports.
  port_ = FreeTcpPort();
  distPort_ = FreeTcpPort();
  epmdPort_ = FreeTcpPort();
  return Launch();
}

bool AmqpBroker::Restart() {
  Stop();
  return Launch();
}

bool AmqpBroker::Launch() {
  const std::string base = dir_.path().string();
  dir_.Write("rabbit.conf",
             "listeners.tcp = none\n"
             "listeners.ssl.default = 127.0.0.1:" + std::to_string(port_) + "\n"
             "ssl_options.certfile = " + certificate_ + "\n"
             "ssl_options.keyfile = " + dir_.file("broker.key") + "\n"
             "ssl_options.verify = verify_none\n"
             "ssl_options.fail_if_no_peer_cert = false\n"
             "loopback_users = none\n"
             "default_user = " + user_ + "\n"
             "default_pass = " + password_ + "\n");
  // An empty Erlang list: no plugins are enabled.
  dir_.Write("enabled_plugins", "[].\n");
  ProcessOptions options;
  options.merge_stderr = true;
  // The port makes the node name distinct: port 40001 gives ozn40001@localhost. State, logs and
  // pid file all go under dir_.
  options.env = {{"HOME", base},
                 {"RABBITMQ_NODENAME", "ozn" + std::to_string(port_) + "@localhost"},
                 {"RABBITMQ_CONFIG_FILE", base + "/rabbit"},
                 {"RABBITMQ_MNESIA_BASE", base + "/mnesia"},
                 {"RABBITMQ_LOG_BASE", base + "/log"},
                 {"RABBITMQ_ENABLED_PLUGINS_FILE", base + "/enabled_plugins"},
                 {"RABBITMQ_PID_FILE", base + "/broker.pid"},
                 {"RABBITMQ_DIST_PORT", std::to_string(distPort_)},
                 {"ERL_EPMD_PORT", std::to_string(epmdPort_)}};
  server_ = std::make_unique<Subprocess>(std::vector<std::string>{kServer}, options);
  if (!server_->started()) {
    error_ = server_->error();
    return false;
  }
  // The connection is tried once, and only after the start-up message has appeared in the output.
  if (!server_->WaitForOutput("completed with", kStartLimit) || !Accepts(port_)) {
    // The output is copied before Stop(), which destroys server_.
    error_ = "broker did not start: " + server_->out();
    Stop();
    return false;
  }
  return true;
}

void AmqpBroker::Stop() {
  // Makes a repeated Stop() harmless, as when the destructor follows an explicit one.
  if (!server_) return;
  server_->Kill(SIGTERM);
  // SIGTERM gives the server 20 seconds to shut down before SIGKILL.
  if (!server_->Wait(std::chrono::seconds(20))) server_->Kill(SIGKILL);
  server_.reset();
  // The port mapper the broker started outlives it; it is ours alone.
  ProcessOptions options;
  // Without this port, epmd would address the default mapper, which other Erlang nodes may be
  // using.
  options.env = {{"ERL_EPMD_PORT", std::to_string(epmdPort_)}};
  options.timeout = std::chrono::seconds(10);
  RunProcess({"epmd", "-kill"}, options);
}

}  // namespace ozn::testing
