// Helpers of the socket and TLS tests: certificates made with the library at
// test time, an io thread, and openssl/gnutls peers.
#pragma once


#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"

namespace ozn::net::testing {

using ::ozn::testing::ProcessOptions;
using ::ozn::testing::Subprocess;
using ::ozn::testing::TempDir;
using ::ozn::testing::WriteFile;

// Gives a test both ends of a TLS connection to work with. CertFactory keeps each certificate as
// library handles, as PEM text and as files in a temporary directory, so one result serves
// in-process code as well as a program that wants a path. A CA is made first and then passed as
// the issuer of later certificates, which are signed with its key. IoThread runs asynchronous
// handlers in the background while the test body waits, and StartPeer launches the other end as a
// child process.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_path;
  std::string key_path;
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

// P-256 keys, SHA-256 signatures. Validity is given in seconds from now.
class CertFactory {
 public:
  explicit CertFactory(const TempDir& dir) : dir_(dir) {}

  // Valid from an hour ago until a day ahead, so the present lies well inside the period.
  TestCert MakeCa(const std::string& name) { return Make(name, nullptr, -3600, 86400, true); }

  // `issuer` null makes a self-signed certificate.
  TestCert Make(const std::string& name, const TestCert* issuer, long not_before, long not_after,
                bool ca = false) {
    std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    // The field counts from zero: 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof(serial));
    // Clearing the top bit keeps the 64-bit serial from exceeding 63 bits.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Offsets may be negative: -7200 and -3600 give a certificate that expired an hour ago.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(),
                         issuer ? X509_get_subject_name(issuer->cert.get()) : subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
    add_ext(cert.get(), &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca) add_ext(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    X509_sign(cert.get(), issuer ? issuer->key.get() : key.get(), EVP_sha256());

    TestCert out;
    out.cert = cert;
    out.key = key;
    out.cert_pem = pem_of(cert.get());
    out.key_pem = pem_of(key.get());
    out.cert_path = dir_.file(name + ".crt");
    out.key_path = dir_.file(name + ".key");
    WriteFile(out.cert_path, out.cert_pem);
    WriteFile(out.key_path, out.key_pem);
    return out;
  }

 private:
  static void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    // The certificate takes its own copy, at the end of its list (-1), so ext is still ours to
    // free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Takes ownership of bio. The text is copied out before BIO_free, since data points into the
  // BIO's own memory.
  static std::string drain(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
  }
  static std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return drain(bio);
  }
  static std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio);
  }

  const TempDir& dir_;
};

// An io_context run by background threads (one by default) for the test's life.
class IoThread {
 public:
  // The work guard must exist before the threads start; with nothing queued, run() would otherwise
  // return at once and end them.
  explicit IoThread(int threads = 1) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThread() { stop(); }
  // Handlers still queued are dropped, not run. Calling it again is harmless, as joined threads
  // are skipped, but a handler must not call it: a thread cannot join itself.
  void stop() {
    work_.reset();
    io_.stop();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  boost::asio::io_context& io() { return io_; }

 private:
  // Declared first so that it is destroyed last, after the guard and threads that use it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// An openssl or gnutls peer: stdout and stderr in one stream.
inline std::unique_ptr<Subprocess> StartPeer(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.merge_stderr = true;
  return std::make_unique<Subprocess>(argv, options);
}

}  // namespace ozn::net::testing
