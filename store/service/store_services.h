// The store's services and what they stand on, built in start-up order and
// torn down in reverse: the database, the client-certificate map, the store
// service (whose construction is the recovery), the operations service and
// the health service. RegisterServices is the one place that puts every
// service on an RPC server.
#pragma once

#include <memory>
#include <string>

#include "rpc/core/server.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/daemon/daemon_health_service.h"
#include "store/server/db_access.h"
#include "store/server/schema.h"
#include "store/service/identity.h"
#include "store/service/ops_service.h"
#include "store/service/velkdb_server.h"

namespace ozn::velkdb {

struct ServiceSettings {
  std::string database;
  uint64_t txn_log_size = kDefaultTxnLogSize;
  bool disable_flush_ephemeral = false;
  uint32_t highest_vdb_id = kHighestVDbId;
  std::string key_file = kStoreKeyFile;
  std::string cert_file = kStoreCertFile;
};

class StoreServices {
 public:
  StoreServices(Schema& schema, AsioOznProvider& provider, ServiceSettings settings);
  ~StoreServices();
  StoreServices(const StoreServices&) = delete;
  StoreServices& operator=(const StoreServices&) = delete;

  // Opens the database, then builds the services (recovery included).
  // False, logged, when the database cannot be opened; nothing is built then.
  // Recovery failures throw.
  bool Start();

  // VelkDb, VelkDbOps and DaemonHealth, in this order.
  void RegisterServices(rpc::ServerBuilder& builder);

  // Once the provider's main loop has stopped, before the services go:
  // closes every connection and runs, with the services alive, what the main
  // loop still holds for them (the ends of their calls, the answers and
  // notifications of writes whose sync was under way).
  void StopServing();

  VelkDbServer& store() { return *store_; }
  VelkDbOpsServer& ops() { return *ops_; }
  DbAccess& db() { return db_; }
  ClientCertificateMap& certificates() { return certificates_; }

 private:
  Schema& schema_;
  AsioOznProvider& provider_;
  const ServiceSettings settings_;
  DbAccess db_;
  ClientCertificateMap certificates_;
  std::unique_ptr<VelkDbServer> store_;
  std::unique_ptr<VelkDbOpsServer> ops_;
  std::unique_ptr<DaemonHealthService> health_;
};

}  // namespace ozn::velkdb
