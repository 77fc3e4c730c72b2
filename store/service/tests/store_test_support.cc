/*
 * Runs the store in two ways, as a separate server process or inside the test, and gives tests a
 * client to talk to it. The in-process store builds a schema, a provider and the services in that
 * order, and takes connections once Serve has added the endpoints and started a thread. The client
 * connects in its constructor and keeps an empty stub when that fails, which later calls report as
 * a status. Small helpers build sample objects, put requests and TLS contexts. Teardown runs
 * against the order of use, so nothing is freed while a provider thread may still reach it.
 */
#include "store/service/tests/store_test_support.h"

#include <boost/property_tree/ptree.hpp>

#include "rpc/core/provider.h"
#include "rpc/net/net_provider.h"

namespace ozn::velkdb::test {

// Both halves of the id follow from n, so different n give different objects: n = 1 gives left 1
// and right 0xFFFFFFFFFFFFFFFE.
msg::SrClusterVrfInfoMsg VrfInfo(uint64_t n, uint32_t vrf) {
  msg::SrClusterVrfInfoMsg object;
  object.mutable_sr_cluster_uuid()->set_left(n);
  object.mutable_sr_cluster_uuid()->set_right(~n);
  object.set_vrf_id(vrf);
  return object;
}

// The id is the pair n and n + 1, so n = 7 gives 7 and 8; for the largest n the right half wraps
// to 0.
msg::LbContainerMsg Container(uint64_t n) {
  msg::LbContainerMsg object;
  object.mutable_id()->set_left(n);
  object.mutable_id()->set_right(n + 1);
  return object;
}

// Adds one put per object, in the order given, all in a single request. The type id is taken from
// each message itself, so objects of different types can be mixed. The pointers are only read
// during the call.
msg::PutRequestMsg PutOf(const std::vector<const google::protobuf::Message*>& objects, bool sync) {
  msg::PutRequestMsg request;
  request.set_sync(sync);
  for (const google::protobuf::Message* object : objects) {
    msg::TypedObjectMsg* typed = request.add_put()->mutable_object();
    typed->set_object_type(static_cast<msg::ObjectType>(TypeIdOf(*object)));
    typed->set_object_body(object->SerializeAsString());
  }
  return request;
}

// Builds the command line with the schema and database first, then one --listen per endpoint, then
// the extra arguments, so these come after the standard ones.
ServerProcess::ServerProcess(const std::string& database, const std::vector<std::string>& listen,
                             const std::vector<std::string>& extra,
                             const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> argv = {OZN_STORE_SERVER, std::string("--schema=") + OZN_VELKDB_SCHEMA_SET,
                                   "--database=" + database};
  for (const std::string& endpoint : listen) argv.push_back("--listen=" + endpoint);
  argv.insert(argv.end(), extra.begin(), extra.end());
  ozn::testing::ProcessOptions options;
  options.env = env;
  process_ = std::make_unique<ozn::testing::Subprocess>(argv, options);
}

// Relies on a line the server prints, so that text must stay the same on both sides. Returns false
// if the process did not start or the line did not come in time.
bool ServerProcess::WaitReady(std::chrono::milliseconds timeout) {
  return process_->started() && process_->WaitForOutput("store-server: serving on", timeout);
}

// Takes the certificate to trust in the peer and the one to present with its key. The two ends of
// a connection are made by swapping the arguments. Passing the same certificate twice gives a
// context that trusts itself.
boost::intrusive_ptr<net::SecurityContext> TlsContext(const net::testing::TestCert& trusted,
                                                      const net::testing::TestCert& own) {
  return net::NetSecurityContext::Builder(boost::asio::ssl::context::tlsv12, crypto::tls::APPROVED_TLS_CIPHER_SUITES,
                                          crypto::tls::APPROVED_TLS_CURVES)
      .TrustStore_AddCertificate(net::X509Certificate::FromPemData(trusted.cert_pem))
      .UseCertificate(net::X509Certificate::FromPemData(own.cert_pem))
      .UsePrivateKey(net::RSAPrivateKey::FromPemData(own.key_pem))
      .release();
}

// Gives the raw 32 bytes of the SHA-256 digest, not hex text. The length is passed explicitly
// because the digest may contain zero bytes.
std::string CertificateDigest(const net::testing::TestCert& cert) {
  net::PeerAuthentication peer(net::X509Certificate::FromPemData(cert.cert_pem));
  return std::string(reinterpret_cast<const char*>(peer.certificate_sha256_digest()->data()), 32);
}

InProcessStore::InProcessStore(const std::string& database) : InProcessStore(ServiceSettings{database}) {}

// The services keep working with the schema and the provider they are given, so both are made
// first.
InProcessStore::InProcessStore(ServiceSettings settings) {
  schema_ = std::make_unique<Schema>(OZN_VELKDB_SCHEMA_SET, kDefaultPackagePrefix);
  AsioOznProvider::Options options;
  // Leaves signal handling to the test process, which the provider shares here.
  options.stop_on_signals = false;
  provider_ = std::make_unique<AsioOznProvider>(options);
  // Copied before settings is moved from, because the error below still needs the path.
  const std::string database = settings.database;
  services_ = std::make_unique<StoreServices>(*schema_, *provider_, std::move(settings));
  if (!services_->Start()) throw std::runtime_error("store did not start on " + database);
}

// The provider's threads are stopped first, so no call is running when serving ends. The server
// goes before the services registered with it, and the provider, which both were built on, goes
// last.
InProcessStore::~InProcessStore() {
  provider_->StopAndWait();
  services_->StopServing();
  server_.reset();
  services_.reset();
  provider_.reset();
}

// Each pair is an endpoint and the id of its security context. All services and endpoints are
// added before the server is built, and the thread starts after that.
void InProcessStore::Serve(const std::vector<std::pair<std::string, std::string>>& endpoints) {
  rpc::ServerBuilder builder = provider_->rpc().NewServerBuilder();
  services_->RegisterServices(builder);
  for (const auto& [endpoint, tls] : endpoints) {
    net::ConnectionOptions options;
    options.sctx_id = tls;
    builder.AddListeningEndpoint(net::Endpoint(endpoint), options);
  }
  server_.reset(builder.BuildStarted());
  provider_->RunAsync(1);
}

StoreClient::StoreClient(const std::string& endpoint, const std::string& client_id,
                         boost::intrusive_ptr<net::SecurityContext> tls)
    : client_id_(client_id), endpoint_(endpoint) {
  AsioOznProvider::Options options;
  options.stop_on_signals = false;
  provider_ = std::make_unique<AsioOznProvider>(options);
  // Set before the stub is created, so that its connection already uses this context.
  if (tls) provider_->net().security_manager().default_client_context(tls);
  provider_->RunAsync(2);
  stubs_ = std::make_unique<rpc::StubFactory>(provider_->rpc(), provider_->dispatcher(), provider_->timers());
  std::promise<boost::optional<msg::VelkDb::Stub>> created;
  stubs_->create<msg::VelkDb::Stub>(client_id, endpoint,
                                    [&created](const boost::optional<msg::VelkDb::Stub>& stub,
                                               rpc::StubCreationStatus) { created.set_value(stub); });
  auto future = created.get_future();
  // A timeout does not throw: the stub stays empty, so a test can also build a client that is
  // meant to fail.
  if (future.wait_for(20s) == std::future_status::ready) stub_ = future.get();
}

// Stubs go before the factory that made them, and both before the provider they run on is stopped
// and freed.
StoreClient::~StoreClient() {
  health_.reset();
  stub_.reset();
  stubs_.reset();
  provider_->StopAndWait();
  provider_.reset();
}

// The health stub is made on the first call and kept for later ones. The timeout applies to each
// wait by itself, so a first call with 5 seconds may take up to 10.
rpc::Status StoreClient::Echo(const std::string& text, std::chrono::milliseconds timeout) {
  if (!health_) {
    std::promise<boost::optional<talvor::ozn::daemon::DaemonHealth::Stub>> created;
    stubs_->create<talvor::ozn::daemon::DaemonHealth::Stub>(
        client_id_, endpoint_,
        [&created](const boost::optional<talvor::ozn::daemon::DaemonHealth::Stub>& stub, rpc::StubCreationStatus) {
          created.set_value(stub);
        });
    auto future = created.get_future();
    if (future.wait_for(timeout) != std::future_status::ready) return rpc::Status(rpc::Status::UNAVAILABLE, "no stub");
    health_ = future.get();
    if (!health_) return rpc::Status(rpc::Status::UNAVAILABLE, "no health stub");
  }
  Answer<talvor::ozn::daemon::EchoMsg> answer;
  talvor::ozn::daemon::EchoMsg ping;
  ping.set_msg(text);
  rpc::ClientContext context;
  context.client_id = client_id_;
  health_->Echo(context, ping, &answer);
  rpc::Status status = answer.Wait(timeout);
  // A call that ends well still counts as failed unless exactly one message came back with the
  // same text.
  if (status.ok() && (answer.messages.size() != 1 || answer.messages[0].msg() != text)) {
    return rpc::Status(rpc::Status::INTERNAL, "echo answered otherwise");
  }
  return status;
}

// Appends to units without clearing it, so a caller that reuses the vector keeps the earlier
// entries. Units that arrived before a failed end are added as well, so the returned status has to
// be checked.
rpc::Status StoreClient::TransactionLog(std::vector<msg::TransactionLogUnitMsg>& units) {
  if (!stub_) return rpc::Status(rpc::Status::UNAVAILABLE, "not connected");
  Answer<msg::GetTransactionLogsResponseMsg> answer;
  rpc::ClientContext context;
  context.client_id = client_id_;
  stub_->GetTransactionLogs(context, msg::GetTransactionLogsRequestMsg(), &answer);
  rpc::Status status = answer.Wait();
  for (const auto& response : answer.messages) {
    // Each entry is a log unit serialized on its own inside the response, so it needs a second
    // parse.
    for (const std::string& bytes : response.txn_log_unit()) {
      units.emplace_back();
      units.back().ParseFromString(bytes);
    }
  }
  return status;
}

}  // namespace ozn::velkdb::test
