// What the store service tests share: a store-server child process, a store
// client over a real RPC connection (plain or TLS), and objects of the real
// store schema.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/optional.hpp>

#include "common/testing/subprocess.h"
#include "rpc/core/status.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/net/tls_security.h"
#include "rpc/core/stub_factory.h"
#include "rpc/net/tests/tls_test_util.h"
#include "store/service/store_services.h"
#include "store/service/tests/modify_request.h"
#include "talvor/ozn/daemon/health.rpc.pb.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"
#include "talvor/ozn/velkdb/velkdb.rpc.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_lb.pb.h"

namespace ozn::velkdb::test {

namespace msg = talvor::ozn::velkdb;
using namespace std::chrono_literals;

// A runtime-state object (cfg-agent may write it) with key `n`.
msg::SrClusterVrfInfoMsg VrfInfo(uint64_t n, uint32_t vrf = 1);
// An ephemeral object with key `n`.
msg::LbContainerMsg Container(uint64_t n);
// One put request of whole objects.
msg::PutRequestMsg PutOf(const std::vector<const google::protobuf::Message*>& objects, bool sync = true);

// A TLS context presenting `own` and trusting `trusted`.
boost::intrusive_ptr<net::SecurityContext> TlsContext(const net::testing::TestCert& trusted,
                                                      const net::testing::TestCert& own);
// The 32 SHA-256 bytes of a certificate, as the store keeps them.
std::string CertificateDigest(const net::testing::TestCert& cert);

// store-server on the built schema set and a database directory.
class ServerProcess {
 public:
  // `env` goes into the child's environment besides ours.
  ServerProcess(const std::string& database, const std::vector<std::string>& listen,
                const std::vector<std::string>& extra = {},
                const std::vector<std::pair<std::string, std::string>>& env = {});
  // True once the server printed that it serves.
  bool WaitReady(std::chrono::milliseconds timeout = 30s);
  ozn::testing::Subprocess& process() { return *process_; }

 private:
  std::unique_ptr<ozn::testing::Subprocess> process_;
};

// The store's services in this process, on a provider with one dispatcher
// thread like the program's. Configure `services()` before Serve().
class InProcessStore {
 public:
  explicit InProcessStore(const std::string& database);
  explicit InProcessStore(ServiceSettings settings);
  ~InProcessStore();
  StoreServices& services() { return *services_; }
  AsioOznProvider& provider() { return *provider_; }
  // Listens on each endpoint (with its TLS server context id, empty for
  // none) and runs the provider.
  void Serve(const std::vector<std::pair<std::string, std::string>>& endpoints);

 private:
  std::unique_ptr<Schema> schema_;
  std::unique_ptr<AsioOznProvider> provider_;
  std::unique_ptr<StoreServices> services_;
  std::unique_ptr<rpc::Server> server_;
};

// A client process's RPC stack with one VelkDb stub.
class StoreClient {
 public:
  // `tls` set: the default client TLS context of this stack.
  StoreClient(const std::string& endpoint, const std::string& client_id,
              boost::intrusive_ptr<net::SecurityContext> tls = nullptr);
  ~StoreClient();

  bool connected() const { return stub_.has_value(); }

  // One write stream of `requests`, ended with success; the call's final status.
  template <class Req, class Resp>
  rpc::Status Write(boost::intrusive_ptr<rpc::CallHandle<Req>> (msg::VelkDb::Stub::*rpc)(
                        const rpc::ClientContext&, rpc::CallObserver<Resp>*),
                    const std::vector<Req>& requests, bool end_with_error = false);

  rpc::Status Put(const std::vector<msg::PutRequestMsg>& requests) {
    return Write<msg::PutRequestMsg, msg::PutResponseMsg>(&msg::VelkDb::Stub::Put, requests);
  }
  rpc::Status Put(const msg::PutRequestMsg& request) { return Put(std::vector<msg::PutRequestMsg>{request}); }

  // One unary or server-streaming call; the answered messages go to `out`.
  template <class Req, class Resp>
  rpc::Status Call(boost::intrusive_ptr<rpc::CallHandle<Req>> (msg::VelkDb::Stub::*rpc)(
                       const rpc::ClientContext&, const Req&, rpc::CallObserver<Resp>*),
                   const Req& request, std::vector<Resp>* out = nullptr);

  // Units of the transaction log, in order.
  rpc::Status TransactionLog(std::vector<msg::TransactionLogUnitMsg>& units);
  // The server's health echo of `text` (DaemonHealth), on this client's
  // connection.
  rpc::Status Echo(const std::string& text, std::chrono::milliseconds timeout = 30s);

  const std::string& client_id() const { return client_id_; }
  AsioOznProvider& provider() { return *provider_; }
  // Null when not connected.
  msg::VelkDb::Stub* stub() { return stub_ ? &*stub_ : nullptr; }

 private:
  std::string client_id_;
  std::string endpoint_;
  std::unique_ptr<AsioOznProvider> provider_;
  std::unique_ptr<rpc::StubFactory> stubs_;
  boost::optional<msg::VelkDb::Stub> stub_;
  boost::optional<talvor::ozn::daemon::DaemonHealth::Stub> health_;
};

// Collects what one call answered.
template <class Resp>
class Answer : public rpc::CallObserver<Resp> {
 public:
  void Next(const Resp& message) override { messages.push_back(message); }
  void CallStatus(const rpc::Status& status) override { done_.set_value(status); }
  rpc::Status Wait(std::chrono::milliseconds timeout = 30s) {
    auto future = done_.get_future();
    if (future.wait_for(timeout) != std::future_status::ready) return rpc::Status(rpc::Status::TIMEOUT, "no answer");
    return future.get();
  }
  std::vector<Resp> messages;

 private:
  std::promise<rpc::Status> done_;
};

template <class Req, class Resp>
rpc::Status StoreClient::Write(boost::intrusive_ptr<rpc::CallHandle<Req>> (msg::VelkDb::Stub::*rpc)(
                                   const rpc::ClientContext&, rpc::CallObserver<Resp>*),
                               const std::vector<Req>& requests, bool end_with_error) {
  if (!stub_) return rpc::Status(rpc::Status::UNAVAILABLE, "not connected");
  Answer<Resp> answer;
  rpc::ClientContext context;
  context.client_id = client_id_;
  auto handle = ((*stub_).*rpc)(context, &answer);
  // As the store's client library writes: the last request ends the stream.
  const bool last_ends = !end_with_error && !requests.empty();
  const size_t sent = requests.size() - (last_ends ? 1 : 0);
  for (size_t i = 0; i < sent; ++i) handle->writer()->Next(requests[i]);
  if (end_with_error) {
    handle->writer()->Error(rpc::Status(rpc::Status::ABORTED, "client gave up"));
  } else if (last_ends) {
    handle->writer()->Last(requests.back());
  } else {
    handle->writer()->Done();
  }
  return answer.Wait();
}

template <class Req, class Resp>
rpc::Status StoreClient::Call(boost::intrusive_ptr<rpc::CallHandle<Req>> (msg::VelkDb::Stub::*rpc)(
                                  const rpc::ClientContext&, const Req&, rpc::CallObserver<Resp>*),
                              const Req& request, std::vector<Resp>* out) {
  if (!stub_) return rpc::Status(rpc::Status::UNAVAILABLE, "not connected");
  Answer<Resp> answer;
  rpc::ClientContext context;
  context.client_id = client_id_;
  ((*stub_).*rpc)(context, request, &answer);
  rpc::Status status = answer.Wait();
  if (out != nullptr) *out = answer.messages;
  return status;
}

}  // namespace ozn::velkdb::test
