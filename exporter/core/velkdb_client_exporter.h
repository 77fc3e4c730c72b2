// The store client the whole daemon shares, with the event loop it runs on
// (the store-client monitor thread runs the holder's provider).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>

#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"

namespace ozn::exporter {

class VelkDbClientExporter {
 public:
  static constexpr const char* kClientId = "stats-exporter";
  static constexpr const char* kEndpoint = "tcp://127.0.0.1:2480";

  explicit VelkDbClientExporter(const std::string& endpoint = kEndpoint);

  AsioOznProvider& provider() { return *provider_; }
  const std::shared_ptr<velkdb::VelkDbClient>& client() const { return client_; }

 private:
  std::unique_ptr<boost::asio::io_service> ioService_;
  std::unique_ptr<AsioOznProvider> provider_;
  std::shared_ptr<velkdb::VelkDbClient> client_;
};

}  // namespace ozn::exporter
