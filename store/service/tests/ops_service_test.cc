// The operations service over real connections: certificate operations for
// the store tool only, over TLS with certificates made at test time, the
// digests the identity check uses (also after a restart, also for two ids
// sharing one certificate), and the schema and metrics operations.
#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "rpc/net/net_provider.h"
#include "rpc/core/stub_factory.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::velkdb::test {
namespace {

using net::testing::CertFactory;
using net::testing::TestCert;
using Ops = msg::VelkDbOps::Stub;

// A client process with one VelkDbOps stub.
class OpsClient {
 public:
  OpsClient(const std::string& endpoint, std::string client_id, boost::intrusive_ptr<net::SecurityContext> tls = nullptr)
      : client_id_(std::move(client_id)) {
    AsioOznProvider::Options options;
    options.stop_on_signals = false;
    provider_ = std::make_unique<AsioOznProvider>(options);
    if (tls) provider_->net().security_manager().default_client_context(tls);
    provider_->RunAsync(2);
    stubs_ = std::make_unique<rpc::StubFactory>(provider_->rpc(), provider_->dispatcher(), provider_->internal_timers());
    std::promise<boost::optional<Ops>> created;
    stubs_->create<Ops>("ops-test", endpoint, [&created](const boost::optional<Ops>& stub, rpc::StubCreationStatus) {
      created.set_value(stub);
    });
    auto future = created.get_future();
    if (future.wait_for(20s) == std::future_status::ready) stub_ = future.get();
  }
  ~OpsClient() {
    stub_.reset();
    stubs_.reset();
    provider_->StopAndWait();
  }
  bool connected() const { return stub_.has_value(); }

  template <class Req, class Resp>
  rpc::Status Call(boost::intrusive_ptr<rpc::CallHandle<Req>> (Ops::*rpc)(const rpc::ClientContext&, const Req&,
                                                                          rpc::CallObserver<Resp>*),
                   const Req& request, Resp* response = nullptr) {
    Answer<Resp> answer;
    rpc::ClientContext context;
    context.client_id = client_id_;
    ((*stub_).*rpc)(context, request, &answer);
    rpc::Status status = answer.Wait();
    if (response && !answer.messages.empty()) *response = answer.messages.back();
    return status;
  }
  rpc::Status Add(const std::string& id, const std::string& pem) {
    msg::AddClientCertificateRequestMsg request;
    if (!id.empty()) request.set_client_id(id);
    if (!pem.empty()) request.set_certificate(pem);
    return Call(&Ops::AddClientCertificate, request);
  }
  rpc::Status Delete(const std::string& id) {
    msg::DeleteClientCertificateRequestMsg request;
    if (!id.empty()) request.set_client_id(id);
    return Call(&Ops::DeleteClientCertificate, request);
  }
  rpc::Status Get(const std::string& id, std::string* digest = nullptr) {
    msg::GetClientCertificateRequestMsg request;
    if (!id.empty()) request.set_client_id(id);
    msg::GetClientCertificateResponseMsg response;
    rpc::Status status = Call(&Ops::GetClientCertificate, request, &response);
    if (digest) *digest = response.digest();
    return status;
  }

 private:
  std::string client_id_;
  std::unique_ptr<AsioOznProvider> provider_;
  std::unique_ptr<rpc::StubFactory> stubs_;
  boost::optional<Ops> stub_;
};

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += std::string{kHex[c >> 4], kHex[c & 15]};
  return out;
}

class OpsServiceTest : public ::testing::Test {
 protected:
  ServiceSettings Settings(bool identity) {
    ServiceSettings settings{(dir_.path() / "db").string()};
    settings.key_file = identity ? server_.key_path : (dir_.path() / "none" / "key.pem").string();
    settings.cert_file = identity ? server_.cert_path : (dir_.path() / "none" / "cert.pem").string();
    return settings;
  }
  std::unique_ptr<InProcessStore> Start(bool identity = true) {
    auto store = std::make_unique<InProcessStore>(Settings(identity));
    store->Serve({{local_, ""}, {tls_, ""}});
    return store;
  }

  ozn::testing::TempDir dir_{"ozn-store-ops"};
  CertFactory certs_{dir_};
  const TestCert ca_ = certs_.MakeCa("store-ca");
  const TestCert server_ = certs_.Make("store", &ca_, -60, 3600);
  // Self-signed: the store trusts each stored client certificate as itself.
  const TestCert agent_ = certs_.Make("cfg-agent", nullptr, -60, 3600);
  const TestCert other_ = certs_.Make("someone", nullptr, -60, 3600);
  const std::string local_ = "unix://" + (dir_.path() / "ops.sock").string();
  const std::string tls_ = "ssl://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
};

TEST_F(OpsServiceTest, CertificatesForTheToolOnlyAndTheirUseOverTls) {
  ozn::testing::ScopedLoggerLevel quiet(ozn::OZN_FATAL);
  {
    auto store = Start();
    OpsClient tool(local_, kStoreCliClientId);
    OpsClient stranger(local_, "ops-agent");
    ASSERT_TRUE(tool.connected() && stranger.connected());

    // Only the tool, before any other check.
    EXPECT_EQ(stranger.Add("x", agent_.cert_pem).message, "ops-agent does not have permission to add certificate");
    EXPECT_EQ(stranger.Delete("").message, "ops-agent does not have permission to delete certificate");
    EXPECT_EQ(stranger.Get("").code, rpc::Status::PERMISSION_DENIED);
    // Request checks.
    EXPECT_EQ(tool.Add("cfg-agent", "").message, "Missing client id or certificate from request");
    EXPECT_EQ(tool.Add("cfg-agent", "not a certificate").message, "Received invalid certificate from request");
    EXPECT_EQ(tool.Get("").message, "Missing client id from request");
    EXPECT_EQ(tool.Get("cfg-agent").message, "Unable to find certificate for cfg-agent");

    // One certificate for two ids: both get its digest.
    ASSERT_TRUE(tool.Add("cfg-agent", agent_.cert_pem).ok());
    ASSERT_TRUE(tool.Add("twin", agent_.cert_pem).ok());
    std::string digest;
    ASSERT_TRUE(tool.Get("twin", &digest).ok());
    EXPECT_EQ(digest, Hex(CertificateDigest(agent_)));
    EXPECT_EQ(store->services().certificates().at("cfg-agent"), CertificateDigest(agent_));

    // Over TLS: the stored certificate is trusted and proves the id; without
    // it the id is refused. A change of the stored certificates applies to
    // the very next handshake, though the listener made its next socket
    // before the change.
    StoreClient with_cert(tls_, "cfg-agent", TlsContext(ca_, agent_));
    ASSERT_TRUE(with_cert.connected());
    const auto object = VrfInfo(1);
    EXPECT_TRUE(with_cert.Put(PutOf({&object})).ok());
    StoreClient wrong_cert(tls_, "cfg-agent", TlsContext(ca_, other_));
    if (wrong_cert.connected()) {
      EXPECT_EQ(wrong_cert.Put(PutOf({&object})).code, rpc::Status::PERMISSION_DENIED);
    }
    StoreClient without(local_, "cfg-agent");
    EXPECT_EQ(without.Put(PutOf({&object})).message, "Client cfg-agent must present its registered certificate");
    // The tool's own calls need a local caller without certificate.
    OpsClient tool_over_tls(tls_, kStoreCliClientId, TlsContext(ca_, agent_));
    if (tool_over_tls.connected()) {
      EXPECT_EQ(tool_over_tls.Get("twin").code, rpc::Status::PERMISSION_DENIED);
    }

    // Replacing and deleting, each met by the next handshake.
    ASSERT_TRUE(tool.Add("cfg-agent", other_.cert_pem).ok());
    ASSERT_TRUE(tool.Get("cfg-agent", &digest).ok());
    EXPECT_EQ(digest, Hex(CertificateDigest(other_)));
    {
      StoreClient replaced(tls_, "cfg-agent", TlsContext(ca_, other_));
      ASSERT_TRUE(replaced.connected());
      EXPECT_TRUE(replaced.Put(PutOf({&object})).ok());
    }
    EXPECT_TRUE(tool.Delete("nobody").ok());
    ASSERT_TRUE(tool.Delete("cfg-agent").ok());
    EXPECT_EQ(tool.Get("cfg-agent").code, rpc::Status::NOT_FOUND);
    StoreClient deleted(tls_, "someone", TlsContext(ca_, other_));
    EXPECT_FALSE(deleted.connected()) << "a deleted certificate got one more handshake";
    EXPECT_TRUE(tool.Get("twin").ok());
    // A stored text that no longer parses.
    std::vector<int> results;
    ASSERT_TRUE(store->services().db().Put({{std::string(1, kClientCertPrefix) + "broken", "garbage"}}, true, results).ok());
  }
  // After a restart every id whose text parses has its digest again, the
  // second holder of a shared certificate included.
  auto store = Start();
  OpsClient tool(local_, kStoreCliClientId);
  std::string digest;
  ASSERT_TRUE(tool.Get("twin", &digest).ok());
  EXPECT_EQ(digest, Hex(CertificateDigest(agent_)));
  EXPECT_EQ(tool.Get("broken").code, rpc::Status::NOT_FOUND);
}

TEST_F(OpsServiceTest, WithoutIdentityAndTheSchemaAndMetricsOperations) {
  ozn::testing::ScopedLoggerLevel quiet(ozn::OZN_FATAL);
  auto store = Start(false);
  OpsClient tool(local_, kStoreCliClientId);
  ASSERT_TRUE(tool.connected());
  EXPECT_EQ(tool.Add("cfg-agent", agent_.cert_pem).message, "VelkDB key/cert not configured");
  EXPECT_EQ(tool.Delete("cfg-agent").message, "VelkDB key/cert not configured");
  EXPECT_EQ(tool.Get("").message, "Missing client id from request");
  EXPECT_EQ(tool.Get("cfg-agent").code, rpc::Status::FAILED_PRECONDITION);

  msg::LoadSchemaResponseMsg loaded;
  ASSERT_TRUE(tool.Call(&Ops::LoadSchema, msg::LoadSchemaRequestMsg(), &loaded).ok());
  EXPECT_TRUE(loaded.has_success());
  EXPECT_FALSE(loaded.success());
  msg::LoadSchemaRequestMsg bad;
  bad.set_schema_file((dir_.path() / "missing.pb").string());
  ASSERT_TRUE(tool.Call(&Ops::LoadSchema, bad, &loaded).ok());
  EXPECT_FALSE(loaded.success());
  msg::LoadSchemaRequestMsg good;
  good.set_schema_file(OZN_VELKDB_SCHEMA_SET);
  ASSERT_TRUE(tool.Call(&Ops::LoadSchema, good, &loaded).ok());
  EXPECT_TRUE(loaded.success());

  msg::GetSchemaResponseMsg schema;
  ASSERT_TRUE(tool.Call(&Ops::GetSchema, msg::GetSchemaRequestMsg(), &schema).ok());
  EXPECT_EQ(schema.schema_file(), OZN_VELKDB_SCHEMA_SET);
  EXPECT_NE(schema.schema().find("message UuidMsg"), std::string::npos);

  msg::GetMetricsRequestMsg prefix;
  prefix.set_prefix("/ozn/velkdb/server/db_access");
  msg::GetMetricsResponseMsg metrics;
  ASSERT_TRUE(tool.Call(&Ops::GetMetrics, prefix, &metrics).ok());
  ASSERT_GT(metrics.metric_size(), 0);
  bool write_latency = false;
  for (const auto& metric : metrics.metric()) {
    EXPECT_EQ(metric.key().rfind("/ozn/velkdb/ozn/velkdb/server/db_access", 0), 0u) << metric.key();
    write_latency |= metric.key().find("write_txn/latency") != std::string::npos;
  }
  EXPECT_TRUE(write_latency);
}

}  // namespace
}  // namespace ozn::velkdb::test
