/*
 * Checks that a host name resolves to a list of IPv4 addresses or to an error, delivered through a
 * callback. A request waits under its host name until a system answer, Add, Remove or a shutdown
 * completes it. Callbacks can run on another thread, so a Collector gathers them and the test
 * blocks until enough have come. Where the test itself must decide the answer, the lookup gets an
 * io_service that never runs, which keeps the system's result out.
 */
#include "rpc/net/net_name_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "rpc/net/net_error.h"

namespace ozn::net {
namespace {

// What one callback received: a successful lookup carries addresses, a failed one leaves them
// unset and has the error.
struct Answer {
  std::string host;
  boost::optional<HostNameResolver::address_list> addresses;
  boost::system::error_code error;
};

// Stores answers under a lock, since callbacks may run on a dispatcher thread while the test
// reads. The callback keeps a bare this pointer, so a Collector must outlive every request it was
// given to.
class Collector {
 public:
  HostNameResolver::callback Callback() {
    return [this](const std::string& host,
                  const boost::optional<HostNameResolver::address_list>& addresses,
                  const boost::system::error_code& error) {
      std::lock_guard<std::mutex> guard(mutex_);
      answers_.push_back({host, addresses, error});
      cv_.notify_all();
    };
  }
  std::vector<Answer> Wait(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Gives up after 20 seconds and returns a copy of whatever has come, so a lost callback shows
    // as a wrong size and not as a hang. Callers therefore have to check the size before they
    // index.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return answers_.size() >= n; });
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

// The dispatcher runs from before the test body until after it, so the resolver and the Collector,
// being locals, are gone before it stops.
class NetNameResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { dispatcher_.RunAsync(1); }
  void TearDown() override { dispatcher_.StopAndWait(true); }

  AsioDispatcher dispatcher_;
};

TEST_F(NetNameResolverTest, ResolvesToIpv4AndAsksAgainEveryTime) {
  NetNameResolver resolver(3, dispatcher_, dispatcher_.service());
  Collector c;
  resolver.Resolve("localhost", c.Callback());
  resolver.Resolve("localhost", c.Callback());
  auto answers = c.Wait(2);
  ASSERT_EQ(answers.size(), 2u);
  for (const Answer& a : answers) {
    EXPECT_EQ(a.host, "localhost");
    EXPECT_FALSE(a.error) << a.error.message();
    ASSERT_TRUE(a.addresses);
    ASSERT_FALSE(a.addresses->empty());
    // The system may also list ::1 for localhost, but only IPv4 addresses may reach the callback.
    for (const auto& address : *a.addresses) EXPECT_TRUE(address.is_v4());
    EXPECT_EQ(a.addresses->front().to_string(), "127.0.0.1");
  }
  // Nothing is kept: a later request is a new lookup and still answered.
  resolver.Resolve("localhost", c.Callback());
  // Wait counts answers since the Collector was made, so 3 means the first two and this new one.
  EXPECT_EQ(c.Wait(3).size(), 3u);
}

TEST_F(NetNameResolverTest, UnknownHostFails) {
  NetNameResolver resolver(0, dispatcher_, dispatcher_.service());
  Collector c;
  // The top-level domain .invalid is reserved and never assigned, so this name should not exist in
  // any DNS.
  resolver.Resolve("no-such-host.invalid", c.Callback());
  auto answers = c.Wait(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].error);
  EXPECT_FALSE(answers[0].addresses);
}

TEST_F(NetNameResolverTest, ShutdownFailsWaitingAndLaterRequests) {
  // The lookup must still be waiting at the shutdown: on a running
  // io_service "localhost" may be answered first.
  boost::asio::io_service idle;
  NetNameResolver resolver(0, dispatcher_, idle);
  Collector c;
  resolver.Resolve("localhost", c.Callback());
  // The first request is already waiting and the second arrives only after the shutdown; both must
  // be answered with the same error, not dropped.
  resolver.Shutdown();
  resolver.Resolve("localhost", c.Callback());
  auto answers = c.Wait(2);
  ASSERT_EQ(answers.size(), 2u);
  for (const Answer& a : answers) {
    EXPECT_EQ(a.error, boost::system::error_code(error::shut_down));
    EXPECT_EQ(a.error.message(), "Shut down");
  }
}

TEST_F(NetNameResolverTest, AddAnswersOnlyAWaitingLookup) {
  // Lookups complete on an io_service that never runs, so only the test
  // answers them.
  boost::asio::io_service idle;
  NetNameResolver resolver(0, dispatcher_, idle);
  Collector c;
  // No request waits for this name, so the address answers nobody.
  resolver.Add("nobody-asked", boost::asio::ip::make_address("10.1.1.1"));
  resolver.Resolve("localhost", c.Callback());
  // The waiting request completes with exactly this one address, which shows that the answer came
  // from here and not from the system.
  resolver.Add("localhost", boost::asio::ip::make_address("10.9.9.9"));
  auto answers = c.Wait(1);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].addresses);
  EXPECT_EQ(answers[0].addresses->size(), 1u);
  EXPECT_EQ(answers[0].addresses->front().to_string(), "10.9.9.9");
}

TEST_F(NetNameResolverTest, RemoveCancelsTheWaitingRequests) {
  // Lookups complete on an io_service that never runs, so only the test
  // answers them.
  boost::asio::io_service idle;
  NetNameResolver resolver(0, dispatcher_, idle);
  Collector c;
  resolver.Resolve("localhost", c.Callback());
  // Removing a name does not silence its callers: the callback still runs, with ECANCELED.
  resolver.Remove("localhost");
  auto answers = c.Wait(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error.value(), ECANCELED);
}

// A fabricated system answer: IPv6 entries are dropped, IPv4 kept in order,
// and an IPv6-only answer is "no data".
TEST_F(NetNameResolverTest, AnswerFiltering) {
  // The system's own lookups complete on an io_service that never runs: a
  // real "no such host" must not beat the fabricated answer.
  boost::asio::io_service idle;
  // Uses impl directly, because ResolveHandler is where the system's answer comes in and the test
  // can pass its own there.
  auto impl = boost::make_shared<NetNameResolver::impl>(0, dispatcher_, idle);
  sockaddr_in v4a{}, v4b{};
  sockaddr_in6 v6{};
  v4a.sin_family = v4b.sin_family = AF_INET;
  ::inet_pton(AF_INET, "10.0.0.2", &v4a.sin_addr);
  ::inet_pton(AF_INET, "10.0.0.1", &v4b.sin_addr);
  v6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  addrinfo a3{}, a2{}, a1{};
  a1.ai_family = AF_INET6;
  a1.ai_addr = reinterpret_cast<sockaddr*>(&v6);
  a1.ai_addrlen = sizeof(v6);
  a1.ai_next = &a2;
  a2.ai_family = AF_INET;
  a2.ai_addr = reinterpret_cast<sockaddr*>(&v4a);
  a2.ai_addrlen = sizeof(v4a);
  a2.ai_next = &a3;
  a3.ai_family = AF_INET;
  a3.ai_addr = reinterpret_cast<sockaddr*>(&v4b);
  a3.ai_addrlen = sizeof(v4b);
  using results = boost::asio::ip::tcp::resolver::results_type;

  Collector c;
  // Resolve goes first so that a request is waiting under the name when the handler brings the
  // answer.
  impl->Resolve("mixed", c.Callback());
  impl->ResolveHandler("mixed", {}, results::create(&a1, "mixed", ""));
  // Cuts the list down to its IPv6 entry. The results made above hold their own copies of the
  // addresses, so the first answer is not affected.
  a1.ai_next = nullptr;
  impl->Resolve("v6only", c.Callback());
  impl->ResolveHandler("v6only", {}, results::create(&a1, "v6only", ""));
  impl->Resolve("aborted", c.Callback());
  impl->ResolveHandler("aborted", boost::asio::error::operation_aborted, results());
  auto answers = c.Wait(3);
  ASSERT_EQ(answers.size(), 3u);
  std::map<std::string, Answer> by_host;
  // Keyed by host, so the checks do not depend on the order in which the callbacks ran.
  for (const Answer& a : answers) by_host[a.host] = a;
  ASSERT_TRUE(by_host["mixed"].addresses);
  ASSERT_EQ(by_host["mixed"].addresses->size(), 2u);
  EXPECT_EQ((*by_host["mixed"].addresses)[0].to_string(), "10.0.0.2");
  EXPECT_EQ((*by_host["mixed"].addresses)[1].to_string(), "10.0.0.1");
  EXPECT_EQ(by_host["v6only"].error, boost::asio::error::no_data);
  EXPECT_EQ(by_host["v6only"].error.value(), 4);
  // On POSIX systems operation_aborted has the value ECANCELED, the same number that Remove gives.
  EXPECT_EQ(by_host["aborted"].error.value(), ECANCELED);
  impl->ShutdownAll();
}

}  // namespace
}  // namespace ozn::net
