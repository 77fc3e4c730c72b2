#include "exporter/core/velkdb_client_exporter.h"

#include "rpc/net/endpoint.h"

namespace ozn::exporter {

VelkDbClientExporter::VelkDbClientExporter(const std::string& endpoint)
    : ioService_(std::make_unique<boost::asio::io_service>()),
      provider_(std::make_unique<AsioOznProvider>(AsioOznProvider::Options{false, ioService_.get()})),
      client_(std::make_shared<velkdb::VelkDbClient>(kClientId, net::Endpoint(endpoint), *provider_, nullptr, true,
                                                     true, false)) {}

}  // namespace ozn::exporter
