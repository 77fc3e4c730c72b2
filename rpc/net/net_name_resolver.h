// The system's resolver behind HostNameResolver: nothing is cached, and
// requests for a host whose lookup runs share that lookup.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/dispatcher.h"
#include "common/logging/logger.h"
#include "rpc/net/host_name_resolver.h"
#include "rpc/net/library_log_level.h"
#include "rpc/net/resolver.h"

namespace ozn {

// Keeps name lookup non-blocking for the network layer by pairing a generic resolver template with
// Asio's TCP resolver. These traits supply the template's log level, component and text form for
// host names and address lists; a specialization like this has to be declared before anything
// instantiates it. NetNameResolver is a thin shell over a shared impl, which starts lookups
// through QueryImpl, takes answers in ResolveHandler and hands them to callbacks through
// NotifyImpl.
template <>
struct ResolverTraits<std::string, std::vector<boost::asio::ip::address>> {
  static int32_t level() { return ::ozn::LoadLogLevel(::ozn::net::library_log_level); }
  static const char* component() { return ::ozn::net::kLogComponent; }
  static std::string key_to_string(const std::string& key) { return key; }
  // "[10.0.0.1, 10.0.0.2]"; "[]" for none.
  static std::string value_to_string(const std::vector<boost::asio::ip::address>& addresses);
};

}  // namespace ozn

namespace ozn::net {

class NetNameResolver : public HostNameResolver {
 public:
  // Keys are compared as exact strings, so "db1" and "DB1" count as two hosts and do not share a
  // lookup.
  typedef ozn::Resolver<std::string, address_list, std::equal_to<std::string>,
                        ozn::ResolverPolicy<ozn::policy::threading::Locked,
                                            ozn::policy::caching::DO_NOT_STORE>>
      base_resolver;

  // Must be owned by a shared_ptr, since shared_from_this() needs one; it therefore cannot be used
  // in the constructor.
  class impl : public base_resolver, public boost::enable_shared_from_this<impl> {
   public:
    impl(unsigned id, Dispatcher& dispatcher, boost::asio::io_service& io_service);
    ~impl() override;

    void ResolveHandler(const std::string& host, const boost::system::error_code& error,
                        const boost::asio::ip::tcp::resolver::results_type& answer);
    // Takes a weak pointer so that a completion arriving after the impl is gone can be told apart
    // from a live one.
    static void ResolveHandler_(const boost::weak_ptr<impl>& self, const std::string& name,
                                const std::string& host, const boost::system::error_code& error,
                                const boost::asio::ip::tcp::resolver::results_type& answer);

    // Ends the lookups in flight (they complete as aborted), then the
    // template's shutdown.
    void ShutdownAll();

   protected:
    void NotifyImpl(const callback& cb, const std::string& host,
                    const boost::optional<address_list>& addresses,
                    const boost::system::error_code& error) override;
    void QueryImpl(const std::string& host) override;

   private:
    // Held by reference: it has to outlive the impl, which may live a little longer than its
    // NetNameResolver while a handler has it locked.
    Dispatcher& dispatcher;
    [[maybe_unused]] boost::asio::io_service& io_service;
    // Guards `resolver`: lookups start under the template's lock, shutdown
    // cancels from another thread.
    boost::mutex resolver_mutex;
    // Its mutex is the inner one, taken after the template's lock, so code holding it must not
    // call back into the template.
    boost::asio::ip::tcp::resolver resolver;
  };

  NetNameResolver(unsigned id, Dispatcher& dispatcher, boost::asio::io_service& io_service);
  ~NetNameResolver() override;

  void Resolve(const std::string& host, const callback& cb) override;
  void Add(const std::string& host, const boost::asio::ip::address& address) override;
  void Add(const std::string& host, const address_list& addresses) override;
  void Remove(const std::string& host) override;
  void Shutdown() override;

 private:
  boost::shared_ptr<impl> impl_;
};

}  // namespace ozn::net
