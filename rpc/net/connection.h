// The abstract byte-stream connection an RPC connection runs on, and the
// snapshot that describes one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/core/array_view.h"
#include "common/core/shared_buffer.h"
#include "rpc/net/connection_types.h"
#include "rpc/net/endpoint.h"
#include "rpc/net/tls_security.h"

namespace ozn::net {

class StreamSocket;

struct ConnectionInfo {
  uint32_t id = 0;
  ConnectionPriority priority = ConnectionPriority::NORMAL;
  ConnectionSide side = ConnectionSide::CLIENT;
  Endpoint endpoint;
  Endpoint local_ep;
  Endpoint peer_ep;
  PeerAuthentication peer_auth;
  // The `window` of the connection's options; not printed, not compared.
  uint64_t window = 0;

  std::string to_string() const;
  bool operator==(const ConnectionInfo& other) const;
  bool operator!=(const ConnectionInfo& other) const { return !(*this == other); }
};

class Connection {
 public:
  // How the transport came by the connection.
  enum Type : int { CLIENT = 1, SERVER = 2 };

  typedef boost::function<void(const boost::system::error_code&)> connect_handler;
  typedef boost::function<void(const boost::system::error_code&, std::size_t)> io_handler;
  typedef boost::intrusive_ptr<const SharedBuffer> const_buffer_ptr;
  typedef boost::intrusive_ptr<SharedBuffer> buffer_ptr;

  Connection(unsigned id, ConnectionPriority priority) : id(id), priority(priority) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  virtual boost::shared_ptr<StreamSocket> Socket() const = 0;
  virtual Endpoint LocalEndpoint() const = 0;
  virtual Endpoint RemoteEndpoint() const = 0;
  virtual PeerAuthentication GetRemoteAuthentication() const = 0;
  virtual ConnectionInfo GetInfo() const = 0;
  virtual ~Connection() = default;

  void Connect(const connect_handler& handler) { ConnectImpl(handler); }
  void Accept() { AcceptImpl(); }
  void Close(CloseReason reason) { CloseImpl(reason); }
  void Write(const const_buffer_ptr& buffer, const io_handler& handler) {
    WriteImpl(buffer, whole(buffer), handler);
  }
  void Write(const const_buffer_ptr& buffer, const cbyte_array_view& view,
             const io_handler& handler) {
    WriteImpl(buffer, view, handler);
  }
  // Writes what the socket takes at once from the calling thread, for a
  // caller with no write in flight; returns the bytes written, 0 when none
  // could be (the rest then goes by Write).
  std::size_t WriteNow(const cbyte_array_view& view) { return WriteNowImpl(view); }
  // Completes when the view is full, or on error.
  void Read(const buffer_ptr& buffer, const io_handler& handler) {
    ReadImpl(buffer, whole(buffer), true, handler);
  }
  void Read(const buffer_ptr& buffer, const byte_array_view& view, const io_handler& handler) {
    ReadImpl(buffer, view, true, handler);
  }
  // Completes with the first bytes that arrive.
  void ReadSome(const buffer_ptr& buffer, const io_handler& handler) {
    ReadImpl(buffer, whole(buffer), false, handler);
  }
  void ReadSome(const buffer_ptr& buffer, const byte_array_view& view,
                const io_handler& handler) {
    ReadImpl(buffer, view, false, handler);
  }

  const unsigned id;
  const ConnectionPriority priority;

 protected:
  virtual void ConnectImpl(const connect_handler& handler) = 0;
  virtual void AcceptImpl() = 0;
  virtual void CloseImpl(CloseReason reason) = 0;
  virtual void WriteImpl(const const_buffer_ptr& buffer, const cbyte_array_view& view,
                         const io_handler& handler) = 0;
  virtual void ReadImpl(const buffer_ptr& buffer, const byte_array_view& view, bool read_all,
                        const io_handler& handler) = 0;
  virtual std::size_t WriteNowImpl(const cbyte_array_view& /*view*/) { return 0; }

 private:
  static cbyte_array_view whole(const const_buffer_ptr& buffer) {
    if (!buffer || buffer->empty()) return cbyte_array_view();
    return cbyte_array_view(buffer->data(), buffer->size());
  }
  static byte_array_view whole(const buffer_ptr& buffer) {
    if (!buffer || buffer->empty()) return byte_array_view();
    return byte_array_view(buffer->data(), buffer->size());
  }
};

}  // namespace ozn::net
