/*
 * Looks up host names with Boost.Asio and keeps only the IPv4 results. The public class forwards
 * to a shared impl, whose QueryImpl starts a lookup without blocking. The completion handler then
 * ends it in one of three ways: Cancel, Failed or Add. Callbacks are not run in place but posted
 * to the dispatcher.
 */
#include "rpc/net/net_name_resolver.h"

#include <boost/asio/error.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "common/core/strings.h"
#include "rpc/net/net_error.h"

namespace ozn {

// Separators go before every address but the first, so two addresses give "[a, b]" and an empty
// list gives "[]".
std::string ResolverTraits<std::string, std::vector<boost::asio::ip::address>>::value_to_string(
    const std::vector<boost::asio::ip::address>& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += addresses[i].to_string();
  }
  out += "]";
  return out;
}

}  // namespace ozn

namespace ozn::net {

NetNameResolver::impl::impl(unsigned id, Dispatcher& d, boost::asio::io_service& service)
    : base_resolver(string_format("NetNameResolver[%u]", id)),
      dispatcher(d),
      io_service(service),
      resolver(service) {
  inactive_error = error::make_error_code(error::shut_down);
}

NetNameResolver::impl::~impl() = default;

void NetNameResolver::impl::QueryImpl(const std::string& host) {
  OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Querying '%s'", name.c_str(), host.c_str());
  boost::asio::ip::tcp::resolver::query query(host, "",
                                              boost::asio::ip::resolver_query_base::address_configured);
  // A weak pointer lets the impl be destroyed while a lookup is pending. The name is copied
  // because the handler still logs it when the impl is gone.
  boost::weak_ptr<impl> self = shared_from_this();
  const std::string resolver_name = name;
  // An Asio resolver must not be used from several threads at once; ShutdownAll takes the same
  // mutex to cancel.
  boost::lock_guard<boost::mutex> guard(resolver_mutex);
  resolver.async_resolve(
      query, [self, resolver_name, host](const boost::system::error_code& ec,
                                         const boost::asio::ip::tcp::resolver::results_type& r) {
        ResolveHandler_(self, resolver_name, host, ec, r);
      });
}

void NetNameResolver::impl::ResolveHandler_(
    const boost::weak_ptr<impl>& self, const std::string& name, const std::string& host,
    const boost::system::error_code& error,
    const boost::asio::ip::tcp::resolver::results_type& answer) {
  // The strong pointer keeps the impl alive until the handler has finished.
  boost::shared_ptr<impl> strong = self.lock();
  if (!strong) {
    OZN_NET_LOG(ozn::OZN_DEBUG)
        .put("%s Ignoring resolve handler for '%s' - already destroyed", name.c_str(),
             host.c_str());
    return;
  }
  strong->ResolveHandler(host, error, answer);
}

void NetNameResolver::impl::ResolveHandler(
    const std::string& host, const boost::system::error_code& error,
    const boost::asio::ip::tcp::resolver::results_type& answer) {
  // Asio reports a cancelled lookup with this code, so it is kept apart from real failures.
  if (error == boost::asio::error::operation_aborted) {
    Cancel(host);
    return;
  }
  if (error) {
    Failed(host, error);
    return;
  }
  address_list list;
  for (const auto& entry : answer) {
    const boost::asio::ip::address address = entry.endpoint().address();
    if (address.is_v4()) {
      list.push_back(address);
    } else {
      OZN_NET_LOG(ozn::OZN_DEBUG)
          .put("%s Ignoring ipv6 address '%s' of '%s'", name.c_str(), address.to_string().c_str(),
               host.c_str());
    }
  }
  // An answer with only IPv6 entries succeeds in Asio but leaves the list empty, so it is reported
  // as a failure.
  if (list.empty()) {
    Failed(host, boost::asio::error::no_data);
  } else {
    Add(host, list);
  }
}

void NetNameResolver::impl::NotifyImpl(const callback& cb, const std::string& host,
                                       const boost::optional<address_list>& addresses,
                                       const boost::system::error_code& error) {
  if (!cb) return;
  // Captures copies, since the references passed in may be gone by the time the dispatcher runs
  // the callback.
  dispatcher.Post([cb, host, addresses, error] { cb(host, addresses, error); });
}

void NetNameResolver::impl::ShutdownAll() {
  {
    boost::lock_guard<boost::mutex> guard(resolver_mutex);
    resolver.cancel();
  }
  // Runs after the mutex is released, so base code that starts a query cannot block on a lock held
  // here.
  base_resolver::Shutdown();
}

NetNameResolver::NetNameResolver(unsigned id, Dispatcher& dispatcher,
                                 boost::asio::io_service& io_service)
    : impl_(boost::make_shared<impl>(id, dispatcher, io_service)) {}

NetNameResolver::~NetNameResolver() = default;

void NetNameResolver::Resolve(const std::string& host, const callback& cb) {
  impl_->Resolve(host, cb);
}

void NetNameResolver::Add(const std::string& host, const boost::asio::ip::address& address) {
  impl_->Add(host, address_list{address});
}

void NetNameResolver::Add(const std::string& host, const address_list& addresses) {
  impl_->Add(host, addresses);
}

void NetNameResolver::Remove(const std::string& host) { impl_->Remove(host); }

void NetNameResolver::Shutdown() { impl_->ShutdownAll(); }

}  // namespace ozn::net
