// The operations service VelkDbOps: the loaded schema (load, show, version),
// the process's metrics, and the client certificates with which clients
// authenticate to the store over TLS. It owns the store's TLS identity and
// makes the process's default TLS server context from it and from every
// stored client certificate; the certificate digests it keeps are what the
// store's identity check compares a peer's certificate with.
#pragma once

#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "common/metrics/registry.h"
#include "rpc/net/certificate.h"
#include "rpc/net/tls_security.h"
#include "store/server/db_access.h"
#include "store/server/schema.h"
#include "store/service/identity.h"
#include "talvor/ozn/velkdb/velkdb.rpc.pb.h"

namespace ozn::velkdb {

inline constexpr char kStoreKeyFile[] = "/config/talvor/ozn-velkdb/velkdb-privkey.pem";
inline constexpr char kStoreCertFile[] = "/config/talvor/ozn-velkdb/velkdb-cert.pem";

class VelkDbOpsServer : public talvor::ozn::velkdb::VelkDbOps::Service {
 public:
  template <class Resp>
  using Handle = boost::intrusive_ptr<rpc::CallHandle<Resp>>;

  // Reads the key and certificate files (a missing file leaves the store
  // without TLS identity; another failure to look at it throws), then loads
  // the stored client certificates.
  VelkDbOpsServer(Schema& schema, DbAccess& db, metrics::MetricRegistry& metrics, net::NetSecurityManager& security,
                  ClientCertificateMap& certificates, const std::string& key_path, const std::string& cert_path);

  void LoadSchema(rpc::CallContext* context, const talvor::ozn::velkdb::LoadSchemaRequestMsg& request,
                  const Handle<talvor::ozn::velkdb::LoadSchemaResponseMsg>& handle) override;
  void GetSchema(rpc::CallContext* context, const talvor::ozn::velkdb::GetSchemaRequestMsg& request,
                 const Handle<talvor::ozn::velkdb::GetSchemaResponseMsg>& handle) override;
  void GetSchemaVersion(rpc::CallContext* context, const talvor::ozn::velkdb::GetSchemaVersionRequestMsg& request,
                        const Handle<talvor::ozn::velkdb::GetSchemaVersionResponseMsg>& handle) override;
  void GetMetrics(rpc::CallContext* context, const talvor::ozn::velkdb::GetMetricsRequestMsg& request,
                  const Handle<talvor::ozn::velkdb::GetMetricsResponseMsg>& handle) override;
  void AddClientCertificate(rpc::CallContext* context,
                            const talvor::ozn::velkdb::AddClientCertificateRequestMsg& request,
                            const Handle<talvor::ozn::velkdb::AddClientCertificateResponseMsg>& handle) override;
  void DeleteClientCertificate(rpc::CallContext* context,
                               const talvor::ozn::velkdb::DeleteClientCertificateRequestMsg& request,
                               const Handle<talvor::ozn::velkdb::DeleteClientCertificateResponseMsg>& handle) override;
  void GetClientCertificate(rpc::CallContext* context,
                            const talvor::ozn::velkdb::GetClientCertificateRequestMsg& request,
                            const Handle<talvor::ozn::velkdb::GetClientCertificateResponseMsg>& handle) override;

  // Every stored (key, certificate text) in key order; false after a
  // database error.
  bool GetClientCertificates(std::vector<KeyValue>& records);
  void CollectMetrics(const std::string& path, const metrics::MetricKey::Ptr& key,
                      talvor::ozn::velkdb::GetMetricsResponseMsg* response) const;
  bool has_identity() const { return key_ && certificate_; }

 private:
  void LoadClientCertificates();
  // A context trusting each distinct stored certificate once; with
  // `digests`, every client id whose text parses gets its digest.
  void InstallContext(const std::vector<KeyValue>& records, bool digests);
  // The caller must be the store tool.
  rpc::Status CheckTool(const rpc::CallContext& context, const char* action) const;

  Schema& schema_;
  DbAccess& db_;
  metrics::MetricRegistry& metrics_;
  net::NetSecurityManager& security_;
  ClientCertificateMap& certificates_;
  const std::string prefix_{std::string(1, kClientCertPrefix)};
  boost::intrusive_ptr<net::RSAPrivateKey> key_;
  boost::intrusive_ptr<net::X509Certificate> certificate_;
};

}  // namespace ozn::velkdb
