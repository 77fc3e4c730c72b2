// Bytes from a peer through the framed reader of a Unix-socket connection:
// a 4-byte little-endian payload length, then the payload. Every delivered
// frame must be whole and within the limit.
#include "agents/config/common/tests/length_connection.h"
#include "agents/config/common/uds_server.h"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kLimit = 1 << 16;

using Common::testing::LengthConnection;

class Sink : public Common::UdsEndPoint {
 public:
  void DoDataNotify(uint64_t, const char* data, size_t length) override {
    uint32_t announced;
    if (length < 4) std::abort();
    std::memcpy(&announced, data, 4);
    if (announced > kLimit || announced + 4 != length) std::abort();
  }
  void DoUdsConnectionNotify(const std::shared_ptr<Common::UdsConnection>&, bool) override {}
  bool IsServer() override { return false; }
  std::shared_ptr<Common::TcpEndPoint> SharedEndPoint() override { return nullptr; }
  std::string ToString() override { return "sink:"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Stays below what one socket buffer takes, so the write never blocks.
  if (size > 32768) return 0;
  boost::asio::io_context io;
  std::recursive_mutex lock;
  Sink sink;
  auto connection = std::make_shared<LengthConnection>(io, &sink, &lock);
  connection->set_max_payload(kLimit);
  boost::asio::local::stream_protocol::socket peer(io);
  boost::asio::local::connect_pair(connection->socket(), peer);
  boost::asio::write(peer, boost::asio::buffer(data, size));
  peer.close();
  connection->Start();
  io.run();
  connection->Stop();
  return 0;
}
