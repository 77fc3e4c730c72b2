#include "store/service/ops_service.h"

#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include "rpc/net/crypto.h"
#include "store/server/log.h"

namespace ozn::velkdb {

namespace msg = talvor::ozn::velkdb;

namespace {

constexpr char kNotConfigured[] = "VelkDB key/cert not configured";

// A missing file (or directory) means no identity; any other failure to
// look at the path ends the start.
bool Exists(const std::string& path) {
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
    throw std::runtime_error("Unable to check " + path + ": " + ec.message());
  }
  return std::filesystem::exists(status);
}

template <class T>
boost::intrusive_ptr<T> LoadPem(const std::string& path) {
  if (!Exists(path)) return nullptr;
  boost::system::error_code ec;
  try {
    auto loaded = T::FromPemFile(path, ec);
    return ec ? nullptr : loaded;
  } catch (const std::exception&) {
    return nullptr;
  }
}

boost::intrusive_ptr<net::X509Certificate> ParsePem(const std::string& text) {
  boost::system::error_code ec;
  try {
    auto certificate = net::X509Certificate::FromPemData(text, ec);
    return ec ? nullptr : certificate;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string DigestBytes(const net::X509Certificate& certificate) {
  const crypto::Sha256Digest digest = certificate.SHA256Digest();
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

VelkDbOpsServer::VelkDbOpsServer(Schema& schema, DbAccess& db, metrics::MetricRegistry& metrics,
                                 net::NetSecurityManager& security, ClientCertificateMap& certificates,
                                 const std::string& key_path, const std::string& cert_path)
    : schema_(schema), db_(db), metrics_(metrics), security_(security), certificates_(certificates) {
  key_ = LoadPem<net::RSAPrivateKey>(key_path);
  certificate_ = LoadPem<net::X509Certificate>(cert_path);
  LoadClientCertificates();
}

bool VelkDbOpsServer::GetClientCertificates(std::vector<KeyValue>& records) {
  DbStatus status = db_.PrefixFilter(db_.GetSnapshot(), prefix_, records);
  if (!status.ok()) {
    VKD_LOG(OZN_ERROR, "VKD0701")
        .put("DbAccess error in VelkDbOpsServer::GetClientCertificates(): %s.", status.message.c_str());
    return false;
  }
  return true;
}

void VelkDbOpsServer::LoadClientCertificates() {
  if (!has_identity()) {
    OZN_LOG(::ozn::OZN_INFO).put("VelkDB key/cert not available, skip loading client certificates");
    return;
  }
  OZN_LOG(::ozn::OZN_INFO).put("Fetching certificates from db_access_");
  std::vector<KeyValue> records;
  if (!GetClientCertificates(records)) return;
  // Every client id whose certificate parses gets its digest, also when
  // another id shares the text: the identity check needs one for each.
  InstallContext(records, true);
}

void VelkDbOpsServer::InstallContext(const std::vector<KeyValue>& records, bool digests) {
  net::NetSecurityContext::Builder builder(boost::asio::ssl::context::tlsv12, crypto::tls::APPROVED_TLS_CIPHER_SUITES,
                                           crypto::tls::APPROVED_TLS_CURVES);
  builder.UsePrivateKey(key_).UseCertificate(certificate_);
  std::set<std::string> trusted;
  for (const auto& [key, text] : records) {
    auto parsed = ParsePem(text);
    if (!parsed) continue;
    if (digests) certificates_[key.substr(1)] = DigestBytes(*parsed);
    // Pinned as well: a stored client certificate is trusted as itself,
    // whoever issued it.
    if (trusted.insert(text).second) {
      builder.TrustStore_AddCertificate(parsed).LocalStore_AddSHA256Digest(parsed->SHA256Digest());
    }
  }
  security_.default_server_context(builder.release());
}

rpc::Status VelkDbOpsServer::CheckTool(const rpc::CallContext& context, const char* action) const {
  rpc::Status identity = AuthenticateCaller(context.server_context, certificates_);
  if (!identity.ok()) return identity;
  if (context.server_context.client_id != kStoreCliClientId) {
    return rpc::Status(rpc::Status::PERMISSION_DENIED,
                       action ? context.server_context.client_id + " does not have permission to " + action : "");
  }
  return rpc::Status(rpc::Status::SUCCESS);
}

void VelkDbOpsServer::LoadSchema(rpc::CallContext* context, const msg::LoadSchemaRequestMsg& request,
                                 const Handle<msg::LoadSchemaResponseMsg>& handle) {
  msg::LoadSchemaResponseMsg response;
  // A new schema changes every client's rights: only a local caller may.
  const bool allowed = CheckLocalCaller(context->server_context, "LoadSchema").ok();
  response.set_success(allowed && request.has_schema_file() && schema_.LoadSchema(request.schema_file()));
  handle->writer()->Last(response);
}

void VelkDbOpsServer::GetSchema(rpc::CallContext*, const msg::GetSchemaRequestMsg&,
                                const Handle<msg::GetSchemaResponseMsg>& handle) {
  msg::GetSchemaResponseMsg response;
  response.set_schema_file(schema_.schema_path());
  response.set_schema(schema_.GetSchemaText());
  handle->writer()->Last(response);
}

void VelkDbOpsServer::GetSchemaVersion(rpc::CallContext*, const msg::GetSchemaVersionRequestMsg&,
                                       const Handle<msg::GetSchemaVersionResponseMsg>& handle) {
  msg::GetSchemaVersionResponseMsg response;
  response.set_version(schema_.GetSchemaVersion());
  handle->writer()->Last(response);
}

void VelkDbOpsServer::CollectMetrics(const std::string& path, const metrics::MetricKey::Ptr& key,
                                     msg::GetMetricsResponseMsg* response) const {
  if (!key) return;
  const std::string value = key->value_string(true);
  if (!value.empty()) {
    msg::MetricMsg* metric = response->add_metric();
    metric->set_key("/ozn/velkdb" + path);
    metric->set_value(value);
  }
  metrics::MetricKey::SubkeyMap subkeys;
  key->subkeys(&subkeys);
  for (const auto& [name, child] : subkeys) CollectMetrics(path + "/" + name, child, response);
}

void VelkDbOpsServer::GetMetrics(rpc::CallContext*, const msg::GetMetricsRequestMsg& request,
                                 const Handle<msg::GetMetricsResponseMsg>& handle) {
  std::string prefix = request.prefix();
  if (prefix.empty()) prefix = "/";
  msg::GetMetricsResponseMsg response;
  CollectMetrics(prefix, metrics_.key(prefix), &response);
  handle->writer()->Last(response);
}

void VelkDbOpsServer::AddClientCertificate(rpc::CallContext* context, const msg::AddClientCertificateRequestMsg& request,
                                           const Handle<msg::AddClientCertificateResponseMsg>& handle) {
  auto fail = [&](const rpc::Status& status) { handle->writer()->Error(status); };
  if (rpc::Status tool = CheckTool(*context, "add certificate"); !tool.ok()) return fail(tool);
  if (!has_identity()) return fail(rpc::Status(rpc::Status::FAILED_PRECONDITION, kNotConfigured));
  if (!request.has_client_id() || !request.has_certificate()) {
    return fail(rpc::Status(rpc::Status::INVALID_ARGUMENT, "Missing client id or certificate from request"));
  }
  if (!ParsePem(request.certificate())) {
    return fail(rpc::Status(rpc::Status::INVALID_ARGUMENT, "Received invalid certificate from request"));
  }
  std::vector<int> results;
  DbStatus written = db_.Put({{prefix_ + request.client_id(), request.certificate()}}, false, results);
  if (!written.ok()) {
    std::string text = "DbAccess error in AddClientCertificate: " + written.message;
    VKD_LOG(OZN_ERROR, "VKD0103").put("%s", text.c_str());
    return fail(rpc::Status(rpc::Status::INTERNAL, text));
  }
  std::vector<KeyValue> records;
  if (!GetClientCertificates(records)) {
    return fail(rpc::Status(rpc::Status::INTERNAL, "Unable to get client certificates from DbAccess"));
  }
  InstallContext(records, true);
  handle->writer()->Last(msg::AddClientCertificateResponseMsg());
}

void VelkDbOpsServer::DeleteClientCertificate(rpc::CallContext* context,
                                              const msg::DeleteClientCertificateRequestMsg& request,
                                              const Handle<msg::DeleteClientCertificateResponseMsg>& handle) {
  auto fail = [&](const rpc::Status& status) { handle->writer()->Error(status); };
  if (rpc::Status tool = CheckTool(*context, "delete certificate"); !tool.ok()) return fail(tool);
  if (!request.has_client_id()) return fail(rpc::Status(rpc::Status::INVALID_ARGUMENT, "Missing client id from request"));
  if (!has_identity()) return fail(rpc::Status(rpc::Status::FAILED_PRECONDITION, kNotConfigured));
  std::vector<int> results;
  DbStatus deleted = db_.Delete({{prefix_ + request.client_id(), ""}}, false, results);
  if (!deleted.ok()) {
    std::string text = "DbAccess error in DeleteClientCertificate: " + deleted.message;
    VKD_LOG(OZN_ERROR, "VKD0103").put("%s", text.c_str());
    return fail(rpc::Status(rpc::Status::INTERNAL, text));
  }
  certificates_.erase(request.client_id());
  std::vector<KeyValue> records;
  if (!GetClientCertificates(records)) {
    return fail(rpc::Status(rpc::Status::INTERNAL, "Unable to get client certificates from DbAccess"));
  }
  InstallContext(records, false);
  handle->writer()->Last(msg::DeleteClientCertificateResponseMsg());
}

void VelkDbOpsServer::GetClientCertificate(rpc::CallContext* context, const msg::GetClientCertificateRequestMsg& request,
                                           const Handle<msg::GetClientCertificateResponseMsg>& handle) {
  auto fail = [&](const rpc::Status& status) { handle->writer()->Error(status); };
  if (rpc::Status tool = CheckTool(*context, nullptr); !tool.ok()) return fail(tool);
  if (!request.has_client_id()) return fail(rpc::Status(rpc::Status::INVALID_ARGUMENT, "Missing client id from request"));
  if (!has_identity()) return fail(rpc::Status(rpc::Status::FAILED_PRECONDITION, kNotConfigured));
  auto it = certificates_.find(request.client_id());
  if (it == certificates_.end()) {
    return fail(rpc::Status(rpc::Status::NOT_FOUND, "Unable to find certificate for " + request.client_id()));
  }
  msg::GetClientCertificateResponseMsg response;
  response.set_digest(Hex(it->second));
  handle->writer()->Last(response);
}

}  // namespace ozn::velkdb
