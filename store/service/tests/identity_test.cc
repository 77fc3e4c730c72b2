// Who may write: announced client ids, registered certificates presented over
// real TLS connections, and the local-only store tool.
#include <gtest/gtest.h>

#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "rpc/net/net_provider.h"
#include "rpc/net/tests/tls_test_util.h"
#include "store/service/identity.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::velkdb::test {
namespace {

using net::testing::CertFactory;
using net::testing::TestCert;

// Checks whom the store accepts as a caller, first end to end and then on contexts built by hand.
// The first test serves one store on a plain and a TLS endpoint, sends one put per case under
// varying ids and certificates, and compares the status that comes back. The second passes peer
// addresses straight to the identity functions, so remote peers are covered without a real
// connection. The last follows a store status with an unprintable byte into an RPC status.
TEST(CallerIdentity, OverPlainAndTlsConnections) {
  ozn::testing::TempDir dir("store_identity");
  CertFactory certs(dir);
  const TestCert ca = certs.MakeCa("store-ca");
  const TestCert server = certs.Make("store", &ca, -60, 3600);
  const TestCert agent = certs.Make("cfg-agent", &ca, -60, 3600);
  const TestCert other = certs.Make("someone", &ca, -60, 3600);

  InProcessStore store((dir.path() / "db").string());
  // Registers a digest for cfg-agent alone. ops-agent stays out of the map, which is why it may
  // write without a certificate while cfg-agent may not.
  store.services().certificates()["cfg-agent"] = CertificateDigest(agent);
  // The name "store" ties this context to the TLS endpoint given to Serve below; the plain
  // endpoint is served with an empty name.
  store.provider().net().security_manager().reset_server_context("store", TlsContext(ca, server));
  const std::string tcp = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  const std::string tls = "ssl://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  store.Serve({{tcp, ""}, {tls, "store"}});

  // Its empty cert_pem is what the loop reads as "use plain TCP". The cases hold references to it,
  // so it has to outlive them.
  const TestCert none;
  struct Case {
    const char* name;
    std::string client_id;
    const TestCert& cert;  // presented over TLS; none: plain TCP
    int32_t code;
    std::string text;
  } cases[] = {
      {"registered certificate presented", "cfg-agent", agent, rpc::Status::SUCCESS, ""},
      {"another certificate for a registered id", "cfg-agent", other, rpc::Status::PERMISSION_DENIED,
       "Invalid certificate used for client cfg-agent"},
      {"registered id without its certificate", "cfg-agent", none, rpc::Status::PERMISSION_DENIED,
       "Client cfg-agent must present its registered certificate"},
      {"certificate for an id with none registered", "ops-agent", other, rpc::Status::PERMISSION_DENIED,
       "Invalid certificate used for client ops-agent"},
      {"announced id without certificate", "ops-agent", none, rpc::Status::SUCCESS, ""},
      {"store tool on loopback", kStoreCliClientId, none, rpc::Status::SUCCESS, ""},
      {"store tool with a certificate", kStoreCliClientId, other, rpc::Status::PERMISSION_DENIED, ""},
      {"empty id", "", none, rpc::Status::UNAUTHENTICATED, "Unable to authenticate client. Missing client id."},
  };
  // Each case puts a different object, Container(101) onwards, so no put meets an object left by
  // an earlier case.
  uint64_t n = 100;
  for (const Case& c : cases) {
    const bool with_tls = !c.cert.cert_pem.empty();
    StoreClient client(with_tls ? tls : tcp, c.client_id, with_tls ? TlsContext(ca, c.cert) : nullptr);
    // Even the cases to be denied must connect: the certificates share one CA, and the refusal is
    // expected as the status of the put.
    ASSERT_TRUE(client.connected()) << c.name;
    const auto object = Container(++n);  // local/: every writer here may put it
    rpc::Status status = client.Put(PutOf({&object}));
    EXPECT_EQ(status.code, c.code) << c.name << ": " << status.ToString();
    // An empty text leaves the message unchecked, as for the tool with a certificate, where only
    // the code matters.
    if (!c.text.empty()) {
      EXPECT_EQ(status.message, c.text) << c.name;
    }
  }
}

TEST(CallerIdentity, LocalDirectCallers) {
  const TestCert none;
  struct Case {
    std::string remote;
    bool certificate;
    bool local;
  } cases[] = {
      {"unix:///run/x.sock", false, true},
      {"unix://...(pid:1 uid:0 gid:0)", false, true},
      {"tcp://127.0.0.1:4000", false, true},
      {"tcp://127.9.8.7:4000", false, true},
      {"tcp://::1:4000", false, true},
      {"tcp://::ffff:127.0.0.1:4000", false, true},
      {"ssl-tcp://127.0.0.1:4000", false, true},
      {"tcp://10.0.0.2:4000", false, false},
      {"tcp://::ffff:10.0.0.2:4000", false, false},
      {"ssl-tcp://192.168.1.5:443", false, false},
      {"tcp://127.0.0.1:4000", true, false},
      {"error", false, false},
      {"", false, false},
  };
  ozn::testing::TempDir dir("store_local");
  CertFactory certs(dir);
  // Made without a CA, since no handshake takes place here; only the PEM text and the digest are
  // used.
  const TestCert self = certs.Make("self", nullptr, -60, 3600);
  for (const Case& c : cases) {
    net::PeerAuthentication peer = c.certificate ? net::PeerAuthentication(net::X509Certificate::FromPemData(self.cert_pem))
                                                 : net::PeerAuthentication();
    rpc::ServerContext context{net::Endpoint(c.remote), peer};
    EXPECT_EQ(IsLocalDirectCaller(context), c.local) << c.remote << " certificate " << c.certificate;
    context.client_id = kStoreCliClientId;
    ClientCertificateMap certificates;
    // The matching digest is registered for the tool's own id, so the loopback row with a
    // certificate must fail because a certificate is present, not because it is unknown.
    if (c.certificate) certificates[kStoreCliClientId] = CertificateDigest(self);
    EXPECT_EQ(AuthenticateCaller(context, certificates).ok(), c.local) << c.remote;
    EXPECT_EQ(CheckLocalCaller(context, "LoadSchema").ok(), c.local) << c.remote;
    // Relayed by another process: never local, whatever it came on.
    context.relayed_from = "tcp://10.0.0.9:5000";
    EXPECT_FALSE(IsLocalDirectCaller(context)) << c.remote;
    EXPECT_FALSE(CheckLocalCaller(context, "LoadSchema").ok()) << c.remote;
  }
}

TEST(StatusText, StoreTextsGoOutPrintable) {
  const rpc::Status status = ToRpcStatus(Status{Status::NOT_FOUND, std::string("key \x01", 5)});
  EXPECT_EQ(status.code, rpc::Status::NOT_FOUND);
  // The single byte 0x01 becomes the four characters \x01, so 5 bytes of input give 8 of output.
  EXPECT_EQ(status.message, "key \\x01");
}

}  // namespace
}  // namespace ozn::velkdb::test
