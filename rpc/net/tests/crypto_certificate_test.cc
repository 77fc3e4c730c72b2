/*
 * Exercises digest parsing, certificate and key loading, the FIPS switch, random bytes, the
 * SSL_CTX setters and the security contexts, all against the real OpenSSL library. Tests that need
 * PEM material make a TempDir, hand it to a CertFactory, and read the generated certificates and
 * keys back from memory or from disk. Failures come in two forms: calls given an error_code fill
 * it, and calls without one throw. OpenSSL objects created directly here are freed by hand in the
 * same test.
 */
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "rpc/net/certificate.h"
#include "rpc/net/crypto.h"
#include "rpc/net/tests/tls_test_util.h"
#include "rpc/net/tls_security.h"

namespace ozn::net {
namespace {

using testing::CertFactory;
using testing::TempDir;

TEST(DigestHex, ParsesBothCasesAndRejectsMalformedText) {
  const std::string lower(64, 'a');
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  auto parsed = crypto::Sha256DigestFromHexString(hex);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(crypto::DigestToHexString(parsed.get_impl()), hex);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  auto parsed_upper = crypto::Sha256DigestFromHexString(upper);
  ASSERT_TRUE(parsed_upper.has_value());
  // Compared as bytes, since the two inputs differ as text: the case of a digit must not affect
  // the digest.
  EXPECT_EQ(parsed_upper.get_impl(), parsed.get_impl());

  struct Case {
    const char* what;
    std::string text;
  };
  // Each row breaks one rule. 63 and 65 digits miss the exact length of 64 from either side, the
  // leading 'g' keeps the length right so that only the digit check can reject it, and an empty
  // string must be an error, not a zero digest.
  const Case bad[] = {
      {"63 digits", hex.substr(0, 63)},
      {"65 digits", hex + "0"},
      {"non-hex digit", "g" + hex.substr(1)},
      {"empty", ""},
  };
  for (const Case& c : bad) {
    auto r = crypto::Sha256DigestFromHexString(c.text);
    EXPECT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error_code().value(), EINVAL) << c.what;
    // The category is checked too, because the number EINVAL would mean something else in another
    // category.
    EXPECT_EQ(&r.error_code().category(), &boost::system::generic_category()) << c.what;
  }
  auto r512 = crypto::Sha512DigestFromHexString(std::string(128, 'F'));
  ASSERT_TRUE(r512.has_value());
  EXPECT_EQ(crypto::DigestToHexString(r512.get_impl()), std::string(128, 'f'));
  // A hex digit is worth at most 15, so 255 can mark a character that is not one.
  EXPECT_EQ(crypto::detail::hex_char_to_uint8('z'), 255);
}

TEST(Certificates, PemRoundTripEqualityAndDigest) {
  TempDir dir;
  CertFactory factory(dir);
  const testing::TestCert ca = factory.MakeCa("ca");

  auto a = X509Certificate::FromPemData(ca.cert_pem);
  auto b = X509Certificate::FromPemFile(ca.cert_path);
  ASSERT_TRUE(a && b);
  // Two separate objects were loaded, so the equality that follows has to compare certificate
  // contents, not pointers.
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(a == b);
  auto again = X509Certificate::FromPemData(a->ToPemData());
  EXPECT_TRUE(again == a);
  EXPECT_EQ(a->ToPemData(), ca.cert_pem);
  EXPECT_NE(a->to_string().find("Subject: CN=ca"), std::string::npos) << a->to_string();

  unsigned char md[32];
  unsigned int len = 0;
  // The expected digest comes straight from OpenSSL, which hashes the DER form of the certificate;
  // the 32 bytes of md are exactly one SHA-256 result.
  X509_digest(ca.cert.get(), EVP_sha256(), md, &len);
  EXPECT_EQ(crypto::DigestToHexString(a->SHA256Digest()), ozn::hex_string(md, 32));

  auto k1 = RSAPrivateKey::FromPemData(ca.key_pem);
  auto k2 = RSAPrivateKey::FromPemFile(ca.key_path);
  ASSERT_TRUE(k1 && k2);
  EXPECT_TRUE(k1 == k2);
  const testing::TestCert other = factory.MakeCa("other");
  EXPECT_TRUE(RSAPrivateKey::FromPemData(other.key_pem) != k1);
  EXPECT_TRUE(X509Certificate::FromPemData(other.cert_pem) != a);

  // Wrapping the raw pointer a second time is sound for an intrusive_ptr, because the reference
  // count lives in the object and both pointers share it.
  PeerAuthentication pa(boost::intrusive_ptr<const X509Certificate>(a.get()));
  PeerAuthentication pb(boost::intrusive_ptr<const X509Certificate>(b.get()));
  EXPECT_TRUE(pa == pb);
  EXPECT_EQ(pa.to_string(),
            "{certificate sha256 '" + crypto::DigestToHexString(a->SHA256Digest()) + "'}");
  EXPECT_EQ(PeerAuthentication().to_string(), "{certificate: none}");
  EXPECT_FALSE(pa == PeerAuthentication());
}

TEST(Certificates, ReadFailuresReportAndThrow) {
  TempDir dir;
  testing::WriteFile(dir.file("empty.pem"), "no pem here\n");
  struct Case {
    const char* what;
    std::function<boost::intrusive_ptr<X509Certificate>(boost::system::error_code&)> read;
  };
  // All three must give a null pointer and an error in the OpenSSL category, even the missing
  // file, where an errno category might be expected.
  const Case cases[] = {
      {"missing file",
       [&](boost::system::error_code& ec) {
         return X509Certificate::FromPemFile(dir.file("missing.pem"), ec);
       }},
      {"file without PEM",
       [&](boost::system::error_code& ec) {
         return X509Certificate::FromPemFile(dir.file("empty.pem"), ec);
       }},
      {"text without PEM",
       [&](boost::system::error_code& ec) { return X509Certificate::FromPemData("junk", ec); }},
  };
  for (const Case& c : cases) {
    boost::system::error_code ec;
    EXPECT_FALSE(c.read(ec)) << c.what;
    EXPECT_TRUE(ec) << c.what;
    EXPECT_STREQ(ec.category().name(), "ozn.net.openssl") << c.what;
  }
  EXPECT_THROW(X509Certificate::FromPemFile(dir.file("missing.pem")), ozn::net::exception);
  EXPECT_THROW(RSAPrivateKey::FromPemData("junk"), ozn::net::exception);
  try {
    X509Certificate::FromPemData("junk");
  } catch (const ozn::net::exception& e) {
    // rfind from position 0 can match only at the start, so this checks that the category name
    // comes first in the message.
    EXPECT_EQ(std::string(e.what()).rfind("ozn.net.openssl: ", 0), 0u) << e.what();
  }
}

TEST(Certificates, EncryptedKeyFailsInsteadOfPrompting) {
  TempDir dir;
  CertFactory factory(dir);
  const testing::TestCert ca = factory.MakeCa("ca");
  BIO* bio = BIO_new(BIO_s_mem());
  // With no callback given, the passphrase is the six bytes passed here.
  PEM_write_bio_PrivateKey(bio, ca.key.get(), EVP_aes_128_cbc(),
                           reinterpret_cast<const unsigned char*>("secret"), 6, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The bytes still belong to the BIO, so they must be copied before BIO_free.
  const std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  boost::system::error_code ec;
  // OpenSSL's default passphrase callback asks on the terminal, which would stall an unattended
  // run; the loader has to return a null key and an error instead.
  EXPECT_FALSE(RSAPrivateKey::FromPemData(pem, ec));
  EXPECT_TRUE(ec);
}

TEST(Fips, NoFipsProviderMeansEnableFailsAndDisableIsANoOp) {
  // Depends on the host: FIPS mode must start off and no FIPS provider may be available, or the
  // switch below could succeed.
  EXPECT_FALSE(crypto::fips_mode());
  // The result is an error_code, so false means success.
  EXPECT_FALSE(crypto::try_set_fips_mode(false));
  const boost::system::error_code ec = crypto::try_set_fips_mode(true);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(crypto::fips_mode());
  EXPECT_THROW(crypto::set_fips_mode(true), crypto::exception);
  // Ordinary algorithms still work after the failed switch.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EXPECT_NE(md, nullptr);
  EVP_MD_free(md);
}

TEST(RandomDevice, FillsBuffersAndWords) {
  crypto::fips_random_device rd;
  unsigned char buf[64] = {};
  EXPECT_FALSE(rd.generate(buf, sizeof(buf)));
  bool nonzero = false;
  // Sixty-four random bytes are all zero with a chance of 1 in 2^512, so one nonzero byte shows
  // that the buffer was filled.
  for (unsigned char c : buf) nonzero |= c != 0;
  EXPECT_TRUE(nonzero);
  const unsigned a = rd(), b = rd();
  EXPECT_NE(a, b);
}

TEST(TlsSetters, ReportLibraryFailures) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  boost::system::error_code ec;
  crypto::tls::set_cipher_list(ctx, "NO-SUCH-CIPHER", ec);
  EXPECT_TRUE(ec);
  EXPECT_THROW(crypto::tls::set_curve_list(ctx, "P-999"), crypto::exception);
  // Cleared so that the next check cannot see the cipher list failure.
  ec.clear();
  crypto::tls::set_curves_list(ctx, crypto::tls::APPROVED_TLS_CURVES, ec);
  EXPECT_FALSE(ec);
  crypto::tls::set_ecdh_auto(ctx, true, ec);
  EXPECT_FALSE(ec);
  crypto::tls::set_mode(ctx, SSL_MODE_RELEASE_BUFFERS, ec);
  EXPECT_FALSE(ec);
  // Read back from the context, as an empty error code alone would not show that the mode was set.
  EXPECT_TRUE(SSL_CTX_get_mode(ctx) & SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_free(ctx);

  const uint64_t options = static_cast<uint64_t>(crypto::tls::SAFE_TLSv1_2_OPTIONS);
  for (uint64_t flag : {uint64_t(SSL_OP_NO_SSLv3), uint64_t(SSL_OP_NO_TLSv1),
                        uint64_t(SSL_OP_NO_TLSv1_1), uint64_t(SSL_OP_NO_TLSv1_3),
                        uint64_t(SSL_OP_NO_TICKET), uint64_t(SSL_OP_NO_COMPRESSION),
                        uint64_t(SSL_OP_CIPHER_SERVER_PREFERENCE),
                        uint64_t(SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION)}) {
    EXPECT_EQ(options & flag, flag) << std::hex << flag;
  }
  // Encrypt-then-MAC has to stay available, so the flag that turns it off must be absent.
  EXPECT_EQ(options & SSL_OP_NO_ENCRYPT_THEN_MAC, 0u);
}

TEST(SecurityManager, LookupsAndReplacement) {
  NetSecurityManager manager(7);
  ASSERT_TRUE(manager.default_client_context());
  ASSERT_TRUE(manager.default_server_context());
  EXPECT_NE(manager.default_client_context(), manager.default_server_context());
  EXPECT_FALSE(manager.get_client_context("x"));
  auto ctx = NetSecurityContext::Builder(boost::asio::ssl::context::tlsv12,
                                         crypto::tls::APPROVED_TLS_CIPHER_SUITES,
                                         crypto::tls::APPROVED_TLS_CURVES)
                 .release();
  // Client and server contexts with the same name are separate entries: setting "x" for servers
  // leaves the client lookup null, and resetting it to null removes it.
  manager.reset_server_context("x", ctx);
  EXPECT_EQ(manager.get_server_context("x"), ctx);
  EXPECT_FALSE(manager.get_client_context("x"));
  manager.reset_server_context("x", nullptr);
  EXPECT_FALSE(manager.get_server_context("x"));
  manager.default_client_context(ctx);
  EXPECT_EQ(manager.default_client_context(), ctx);

  SSL_CTX* native = ctx->ssl_context().native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(native), TLS1_2_VERSION);
  // Nothing here asked for verification, so the builder turns it on by itself; on the server side
  // the second flag refuses a client that sends no certificate.
  EXPECT_EQ(SSL_CTX_get_verify_mode(native), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
}

TEST(SecurityContextBuilder, RejectsAMismatchedKeyAndIsSingleUse) {
  TempDir dir;
  CertFactory factory(dir);
  const testing::TestCert a = factory.MakeCa("a");
  const testing::TestCert b = factory.MakeCa("b");
  NetSecurityContext::Builder builder(boost::asio::ssl::context::tlsv12,
                                      crypto::tls::APPROVED_TLS_CIPHER_SUITES,
                                      crypto::tls::APPROVED_TLS_CURVES);
  // The certificate goes in first because the key is checked against it. Key b does not match
  // certificate a and throws, and that failure must leave the builder able to take key a.
  builder.UseCertificate(X509Certificate::FromPemData(a.cert_pem));
  EXPECT_THROW(builder.UsePrivateKey(RSAPrivateKey::FromPemData(b.key_pem)), ozn::net::exception);
  EXPECT_NO_THROW(builder.UsePrivateKey(RSAPrivateKey::FromPemData(a.key_pem)));
  EXPECT_TRUE(builder.release());
  // The first release gave the context away, so a second one has nothing to return and throws.
  EXPECT_THROW(builder.release(), ozn::net::exception);

  EXPECT_EQ(CertificateValidationPolicy().to_string(),
            "CertificateValidationPolicy{Cert_NotYetValid: reject, Cert_HasExpired: reject}");
  EXPECT_STREQ(CertificateValidationPolicyToCStr(
                   static_cast<CertificateValidationPolicy::Policy>(7)),
               "<CertificateValidationPolicy::Policy::INVALID>");
}

}  // namespace
}  // namespace ozn::net
