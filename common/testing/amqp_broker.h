// An AMQP 0-9-1 broker for one test: the system's rabbitmq-server with a
// TLS listener on a free loopback port, a certificate made by openssl, one
// account, and its node, state and Erlang port mapper kept apart from any
// other broker on the machine. Stopped and removed at destruction.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"

namespace ozn::testing {

class AmqpBroker {
 public:
  AmqpBroker();
  ~AmqpBroker();
  AmqpBroker(const AmqpBroker&) = delete;
  AmqpBroker& operator=(const AmqpBroker&) = delete;

  // False (with the reason in error()) when the broker did not come up.
  bool Start();
  // Ends the broker (and its port mapper) now.
  void Stop();
  // Ends it and starts it again on the same port with the same certificate
  // and account; what it held (queues, exchanges) is gone.
  bool Restart();
  static bool Available();

  uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The SHA-256 digest of the broker certificate's DER form.
  const std::array<uint8_t, 32>& thumbprint() const { return thumbprint_; }
  const std::string& certificate() const { return certificate_; }
  const std::string& error() const { return error_; }

 private:
  bool MakeCertificate();
  bool Launch();

  TempDir dir_{"ozn-amqp"};
  uint16_t port_ = 0;
  uint16_t distPort_ = 0;
  uint16_t epmdPort_ = 0;
  std::string user_ = "ozn-agent";
  std::string password_;
  std::string certificate_;
  std::array<uint8_t, 32> thumbprint_{};
  std::string error_;
  std::unique_ptr<Subprocess> server_;
};

}  // namespace ozn::testing
