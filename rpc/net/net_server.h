// A plain byte-stream server: listens on its endpoints through the transport
// and holds every connection accepted for it until it is destroyed.
#pragma once

#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "rpc/net/connection_options.h"
#include "rpc/net/endpoint.h"
#include "rpc/net/transport.h"

namespace ozn::net {

// Separates the public Start and Stop calls from their implementation and provides a server built
// on Transport. NetServer forwards to a shared impl that holds the state, so accept handlers left
// in the transport can refer to it weakly and find out when the server has gone.
class Server {
 public:
  virtual ~Server() = default;
  void Start() { StartImpl(); }
  void Stop() { StopImpl(); }

 protected:
  virtual void StartImpl() = 0;
  virtual void StopImpl() = 0;
};

class NetServer : public Server {
 public:
  NetServer(Transport& transport, const std::vector<Endpoint>& endpoints,
            const ConnectionOptions& options);
  NetServer(Transport& transport, const Endpoint& endpoint, const ConnectionOptions& options);
  ~NetServer() override;

  // Create it through make_shared: Start calls shared_from_this(), which needs an owning
  // shared_ptr.
  class impl : public boost::enable_shared_from_this<impl> {
   public:
    impl(Transport& transport, const std::vector<Endpoint>& endpoints,
         const ConnectionOptions& options);
    ~impl();

    void Start();
    accept_action AcceptConnection(const boost::system::error_code& error, const Endpoint& endpoint,
                                   const boost::shared_ptr<Connection>& connection);
    // Entry point for the transport's handler; answers DROP once the impl has gone, otherwise
    // forwards to AcceptConnection.
    static accept_action AcceptConnection_(const boost::weak_ptr<impl>& self,
                                           const boost::system::error_code& error,
                                           const Endpoint& endpoint,
                                           const boost::shared_ptr<Connection>& connection);
    std::size_t connection_count();

   private:
    // Borrowed: the transport must still exist when Start runs.
    Transport& transport_;
    // Endpoints and options are copies, so the caller's objects may go away after construction.
    const std::vector<Endpoint> endpoints_;
    const ConnectionOptions options_;
    // Guarded by mutex_, like started_. Entries are added on accept and not removed when a
    // connection closes, so connection_count() is the number accepted so far.
    std::vector<boost::shared_ptr<Connection>> connections_;
    boost::mutex mutex_;
    bool started_ = false;
  };

  std::size_t connection_count() { return impl_->connection_count(); }

 protected:
  void StartImpl() override;
  void StopImpl() override;

 private:
  boost::shared_ptr<impl> impl_;
};

}  // namespace ozn::net
