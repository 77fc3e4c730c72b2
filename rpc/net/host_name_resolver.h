// Host names to the IPv4 addresses a stream connection tries in turn.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

namespace ozn::net {

class HostNameResolver {
 public:
  typedef std::vector<boost::asio::ip::address> address_list;
  typedef boost::function<void(const std::string& host,
                               const boost::optional<address_list>& addresses,
                               const boost::system::error_code& error)>
      callback;

  // The callback runs once, later, never inside Resolve.
  virtual void Resolve(const std::string& host, const callback& cb) = 0;
  virtual void Add(const std::string& host, const boost::asio::ip::address& address) = 0;
  virtual void Add(const std::string& host, const address_list& addresses) = 0;
  virtual void Remove(const std::string& host) = 0;
  virtual void Shutdown() = 0;
  virtual ~HostNameResolver() = default;
};

}  // namespace ozn::net
