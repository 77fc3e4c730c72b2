// The framework-free ceiling: a Boost.Asio server echoing length-prefixed
// messages, and blocking clients.
#include <boost/asio.hpp>

#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rpc/bench/bench_sides.h"

namespace rpcbench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One connection, kept alive by the shared pointer in its pending handler. Header read, body read
// and write follow one another, so the members need no lock even with several threads running the
// io_context. On an error no new operation starts, the last reference goes and the socket closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}
  void Start() { ReadHeader(); }

 private:
  void ReadHeader() {
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(&length_, 4), [self](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      // Header and body share one buffer so that a single write echoes both: a payload of 100
      // makes 104 bytes. The length is in host byte order, as the client writes it.
      self->buffer_.resize(4 + self->length_);
      std::memcpy(self->buffer_.data(), &self->length_, 4);
      self->ReadBody();
    });
  }
  void ReadBody() {
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(buffer_.data() + 4, length_),
                     [self](boost::system::error_code ec, std::size_t) {
                       if (ec) return;
                       asio::async_write(self->socket_, asio::buffer(self->buffer_),
                                         [self](boost::system::error_code ec2, std::size_t) {
                                           if (!ec2) self->ReadHeader();
                                         });
                     });
  }

  tcp::socket socket_;
  uint32_t length_ = 0;
  std::vector<char> buffer_;
};

// Each accepted connection arms the next accept. The handler keeps a reference to the acceptor,
// which must therefore outlive the running threads.
void Accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    // Otherwise Nagle's algorithm could hold back small replies and distort the latencies.
    socket.set_option(tcp::no_delay(true));
    std::make_shared<Session>(std::move(socket))->Start();
    Accept(acceptor);
  });
}

}  // namespace

int ServeAsio(uint16_t port, int threads) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Comes before the threads start, because run() returns at once when no work is pending.
  Accept(acceptor);
  std::vector<std::thread> runners;
  for (int i = 0; i < threads; ++i) runners.emplace_back([&io] { io.run(); });
  // The acceptor's constructor has already bound and listened, so a client may connect from here
  // on.
  std::cout << "ready" << std::endl;
  WaitForStdinEnd();
  // The pending accept would keep run() going forever; stopping first lets the joins finish before
  // the acceptor and io_context are destroyed.
  io.stop();
  for (auto& t : runners) t.join();
  return 0;
}

Measurement ClientAsio(const ClientParams& params) {
  if (params.row == Row::kStream) throw std::runtime_error("the echo does not stream");
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  for (int i = 0; i < params.clients; ++i) {
    auto socket = std::make_unique<tcp::socket>(io);
    socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), params.port));
    socket->set_option(tcp::no_delay(true));
    sockets.push_back(std::move(socket));
  }
  std::vector<char> message(4 + params.payload, 'x');
  const uint32_t length = static_cast<uint32_t>(params.payload);
  std::memcpy(message.data(), &length, 4);
  // The request is shared read-only by all client threads, but each needs its own reply buffer.
  // Replies have the request's exact size, so a full read ends one call.
  std::vector<std::vector<char>> replies(params.clients, std::vector<char>(message.size()));
  return BlockingClients(params, [&](int i) {
    asio::write(*sockets[i], asio::buffer(message));
    asio::read(*sockets[i], asio::buffer(replies[i]));
  });
}

}  // namespace rpcbench
