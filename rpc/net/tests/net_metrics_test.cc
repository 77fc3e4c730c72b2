/*
 * Checks that connection, socket and acceptor events reach the right counters, and that those
 * counters stay correct across collections. NetMetrics sets up its counters by path in a registry,
 * and its connection, socket and acceptor members give out handles whose hooks update them. The
 * tests call the hooks by hand and read the values back by path. A hook counts into the total and,
 * with per_endpoint set, also into an instance named after the endpoint. The later tests use the
 * counter types alone, once with several threads, and check the texts of the connection types.
 */
#include "rpc/net/net_metrics.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/metrics/registry.h"
#include "common/metrics/serializer.h"
#include "rpc/net/connection.h"

namespace ozn::net {
namespace {

using ozn::metrics::MetricRegistry;

// Reads counters back from the registry by path. The helper must fit the kind registered there:
// Gauge for the paths under "#", Events for those under "~" and for ops, Bytes for the byte
// totals. A mismatch is an error, as WrongKindAtAPathFailsConstruction shows.
class NetMetricsTest : public ::testing::Test {
 protected:
  uint64_t Gauge(const std::string& path) {
    return ozn::metrics::Metric<NetObjectCounter>(registry_.key(path))->value();
  }
  // Returns the lifetime count, which a collection does not reset.
  uint64_t Events(const std::string& path) {
    return ozn::metrics::Metric<NetFreqCounter>(registry_.key(path))->current_data().value_num.num;
  }
  double Bytes(const std::string& path) {
    return ozn::metrics::Metric<NetRateCounter>(registry_.key(path))->current_data().value_sum.sum;
  }
  // Looks at the keys instead of reading a counter, because making a Metric at an unused path
  // registers one there. A read would then give 0 where the test wants to know that nothing
  // exists.
  bool HasChild(const std::string& path, const std::string& child) {
    ozn::metrics::MetricKey::SubkeyMap kids;
    registry_.key(path)->subkeys(&kids);
    return kids.count(child) != 0;
  }

  // gtest builds a new fixture for each test, so every count starts at zero.
  MetricRegistry registry_;
};

TEST_F(NetMetricsTest, ConnectionHooksCountTotals) {
  NetMetrics metrics(registry_);
  const Endpoint ep("tcp://127.0.0.1:4096");
  // Two requests for the same endpoint give two handles, each owned by the caller, which feed the
  // same counters.
  std::unique_ptr<ConnectionMetrics> a(metrics.connection.Get(ep));
  std::unique_ptr<ConnectionMetrics> b(metrics.connection.Get(ep));
  ASSERT_NE(a.get(), b.get());
  a->on_create();
  a->on_open(true);
  b->on_create();
  b->on_open(false);
  a->on_connected(true);
  EXPECT_EQ(Gauge("/ozn/net/connection/#/existing"), 2u);
  EXPECT_EQ(Gauge("/ozn/net/connection/#/connected"), 1u);
  EXPECT_EQ(Events("/ozn/net/connection/~/open"), 2u);
  EXPECT_EQ(Events("/ozn/net/connection/~/open/local"), 1u);
  EXPECT_EQ(Events("/ozn/net/connection/~/open/remote"), 1u);

  a->on_rx_begin(100);
  // Only a read that ends without error counts for a connection. The 100 announced at the start
  // and the 40 of the failed read are left out, so there is one operation and 24 bytes.
  a->on_rx_end(boost::system::error_code(ECONNRESET, boost::system::system_category()), 40);
  a->on_rx_end({}, 24);
  a->on_tx_end({}, 7);
  EXPECT_EQ(Events("/ozn/net/connection/data/rx/ops"), 1u);
  EXPECT_EQ(Bytes("/ozn/net/connection/data/rx/bytes"), 24.0);
  EXPECT_EQ(Bytes("/ozn/net/connection/data/tx/bytes"), 7.0);

  struct Case {
    CloseReason reason;
    const char* counter;
  };
  // SHUTDOWN has no counter of its own and shows up only in the total, which ends at 5 while the
  // four reasons add up to 4.
  const Case cases[] = {{CloseReason::UNKNOWN, "close/error"},
                        {CloseReason::NETWORK_ERROR, "close/network"},
                        {CloseReason::BY_PEER, "close/remote"},
                        {CloseReason::BY_USER, "close/local"},
                        {CloseReason::SHUTDOWN, nullptr}};
  uint64_t closes = 0;
  for (const Case& c : cases) {
    a->on_close(c.reason);
    ++closes;
    EXPECT_EQ(Events("/ozn/net/connection/~/close"), closes);
    if (c.counter) {
      EXPECT_EQ(Events(std::string("/ozn/net/connection/~/") + c.counter), 1u);
    }
  }
  // Read once more after all the closes, because the loop checks each counter only right after its
  // own reason and would miss a later close that raised it again.
  for (const char* c : {"close/error", "close/network", "close/remote", "close/local"}) {
    EXPECT_EQ(Events(std::string("/ozn/net/connection/~/") + c), 1u) << c;
  }
  // This undoes only what a did; b was created and never destroyed, so one connection still
  // exists.
  a->on_connected(false);
  a->on_destroyed();
  EXPECT_EQ(Gauge("/ozn/net/connection/#/connected"), 0u);
  EXPECT_EQ(Gauge("/ozn/net/connection/#/existing"), 1u);
  // Per-endpoint counting is off by default: no instance keys.
  EXPECT_FALSE(HasChild("/ozn/net/connection/~/open", "ep=tcp:\\\\127.0.0.1:4096"));
}

TEST_F(NetMetricsTest, PerEndpointCountsIntoInstanceAndTotal) {
  NetMetrics::Options options;
  options.connection.per_endpoint = true;
  options.socket.per_endpoint = true;
  NetMetrics metrics(registry_, options);
  const Endpoint ep("tcp://127.0.0.1:4096");
  const std::string instance = "ep=tcp:\\\\127.0.0.1:4096";
  std::unique_ptr<ConnectionMetrics> a(metrics.connection.Get(ep));
  std::unique_ptr<ConnectionMetrics> b(metrics.connection.Get(ep));
  // A second endpoint separates the two levels: the total reaches 3 while the instance of ep stays
  // at 2.
  std::unique_ptr<ConnectionMetrics> other(metrics.connection.Get(Endpoint("unix:///x")));
  a->on_open(true);
  b->on_open(true);
  other->on_open(false);
  EXPECT_EQ(Events("/ozn/net/connection/~/open"), 3u);
  EXPECT_EQ(Events("/ozn/net/connection/~/open/" + instance), 2u);
  ASSERT_TRUE(HasChild("/ozn/net/connection/~/open", instance));

  std::unique_ptr<SocketMetrics> s(metrics.socket.Get(ep));
  s->on_rx_begin(512);  // a socket counts a read when it starts
  // No on_rx_end was called, so the operation and its 512 bytes both come from the start of the
  // read, the hook that a connection does not count.
  EXPECT_EQ(Events("/ozn/net/socket/data/rx/ops/" + instance), 1u);
  EXPECT_EQ(Bytes("/ozn/net/socket/data/rx/bytes"), 512.0);
}

TEST_F(NetMetricsTest, SocketAndAcceptorHooks) {
  NetMetrics metrics(registry_);
  std::unique_ptr<SocketMetrics> s(metrics.socket.Get(Endpoint("tcp://1.2.3.4:5")));
  s->on_create();
  // The first flag says whether the socket is now open, the second whether it was opened locally.
  // Only the opening call counts as an event, so the gauge returns to 0 while the open count stays
  // at 1.
  s->on_open(true, true);
  EXPECT_EQ(Gauge("/ozn/net/socket/#/open"), 1u);
  s->on_open(false, true);
  EXPECT_EQ(Gauge("/ozn/net/socket/#/open"), 0u);
  EXPECT_EQ(Events("/ozn/net/socket/~/open"), 1u);
  EXPECT_EQ(Events("/ozn/net/socket/~/open/local"), 1u);
  s->on_connect(boost::system::error_code(ECONNREFUSED, boost::system::system_category()));
  s->on_connect({});
  EXPECT_EQ(Events("/ozn/net/socket/~/connect"), 2u);
  EXPECT_EQ(Events("/ozn/net/socket/~/connect/err"), 1u);
  EXPECT_EQ(Events("/ozn/net/socket/~/connect/ok"), 1u);
  s->on_close(CloseReason::SHUTDOWN);
  EXPECT_EQ(Events("/ozn/net/socket/~/close"), 1u);

  std::unique_ptr<AcceptorMetrics> a(metrics.acceptor.Get(Endpoint("tcp://*:1")));
  // Creating an acceptor raises its gauge and also counts as an open.
  a->on_create();
  EXPECT_EQ(Gauge("/ozn/net/acceptor/#/existing"), 1u);
  EXPECT_EQ(Events("/ozn/net/acceptor/~/open"), 1u);
  a->on_accept(boost::system::error_code(EMFILE, boost::system::system_category()));
  a->on_accept({});
  EXPECT_EQ(Events("/ozn/net/acceptor/~/accept"), 2u);
  EXPECT_EQ(Events("/ozn/net/acceptor/~/accept/err"), 1u);
  EXPECT_EQ(Events("/ozn/net/acceptor/~/accept/ok"), 1u);
}

// A handle held by value counts where a handle given out by pointer does:
// into the total and into the endpoint's own instance.
TEST_F(NetMetricsTest, HeldHandlesCountLikeGivenOnes) {
  NetMetrics::Options options;
  options.socket.per_endpoint = true;
  options.acceptor.per_endpoint = true;
  options.connection.per_endpoint = true;
  NetMetrics metrics(registry_, options);
  const Endpoint ep("unix:///run/held.sock");
  // The three slashes after "unix:" and the one inside the path become three backslashes and one.
  const std::string instance = "ep=unix:\\\\\\run\\held.sock";

  // Handle returns an object held by value, while Get returns a pointer that the caller must
  // delete.
  SocketMetrics held_socket = metrics.socket.Handle(ep);
  std::unique_ptr<SocketMetrics> given_socket(metrics.socket.Get(ep));
  AcceptorMetrics held_acceptor = metrics.acceptor.Handle(ep);
  std::unique_ptr<AcceptorMetrics> given_acceptor(metrics.acceptor.Get(ep));
  ConnectionMetrics held_connection = metrics.connection.Handle(ep);
  std::unique_ptr<ConnectionMetrics> given_connection(metrics.connection.Get(ep));
  // All creations come before the destructions, so each gauge goes 1, 2, 1. That is why the checks
  // below expect a value of 1, three updates and a maximum of 2.
  held_socket.on_create();
  given_socket->on_create();
  held_acceptor.on_create();
  given_acceptor->on_create();
  held_connection.on_create();
  given_connection->on_create();
  held_socket.on_destroyed();
  held_acceptor.on_destroyed();
  held_connection.on_destroyed();

  for (const char* kind : {"socket", "acceptor", "connection"}) {
    SCOPED_TRACE(kind);
    const std::string existing = std::string("/ozn/net/") + kind + "/#/existing";
    // Has to come before the instance is read, since reading it would create the key.
    ASSERT_TRUE(HasChild(existing, instance));
    EXPECT_EQ(Gauge(existing), 1u);
    EXPECT_EQ(Gauge(existing + "/" + instance), 1u);
    const auto data = ozn::metrics::Metric<NetObjectCounter>(registry_.key(existing + "/" + instance))
                          ->current_data();
    EXPECT_EQ(data.value_num.num, 3u);
    EXPECT_EQ(data.value_min_max.max, 2u);
  }
}

TEST_F(NetMetricsTest, WrongKindAtAPathFailsConstruction) {
  // Takes the path of the acceptor gauge with a counter of another type, so NetMetrics cannot
  // attach its own and must throw.
  ozn::metrics::Metric<NetRateCounter> squatter(registry_.key("/ozn/net/acceptor/#/existing"));
  EXPECT_THROW(NetMetrics metrics(registry_), std::runtime_error);
}

// Counter kinds: lifetime aggregates carry over a collection, interval ones
// start again.
TEST(NetCountersTest, CollectionKeepsLifetimeAggregates) {
  boost::intrusive_ptr<NetObjectCounter> gauge(new NetObjectCounter());
  ++*gauge;
  ++*gauge;
  --*gauge;
  // The value goes 1, 2, 1. The starting 0 is not an update, so the minimum is 1.
  auto d = gauge->current_data();
  EXPECT_EQ(d.value_last.last, 1u);
  EXPECT_EQ(d.value_num.num, 3u);
  EXPECT_EQ(d.value_min_max.min, 1u);
  EXPECT_EQ(d.value_min_max.max, 2u);
  EXPECT_EQ(d.sample_num.num, 3u);
  // collect hands the finished interval to collected_data and starts a new one, so the sample
  // count drops from 3 to 0 while the lifetime values stay.
  gauge->collect();
  d = gauge->current_data();
  EXPECT_EQ(d.value_last.last, 1u);
  EXPECT_EQ(d.value_num.num, 3u);
  EXPECT_EQ(d.value_min_max.max, 2u);
  EXPECT_EQ(d.sample_num.num, 0u);
  EXPECT_EQ(gauge->collected_data().sample_num.num, 3u);
  // string prints the collected interval, which is why it shows three samples when the current one
  // has none. The frequency depends on elapsed time, so only the text before it is compared.
  EXPECT_EQ(gauge->string(false).rfind("units: objects, v~last: 1, v~num: 3, v~min: 1, v~max: 2, "
                                       "s~num: 3, s~min: 1, s~max: 2, s~freq: ",
                                       0),
            0u);
  ozn::metrics::BasicSerializer s;
  gauge->serialize(s, false);
  EXPECT_EQ(s.data().type_id, 0x2180001800ULL);
  EXPECT_EQ(s.data().units, "objects");
  ASSERT_TRUE(s.data().value_num);
  EXPECT_TRUE(s.data().sample_frequency);
  // This kind keeps no sum, so the optional field must stay unset.
  EXPECT_FALSE(s.data().sample_sum);

  boost::intrusive_ptr<NetFreqCounter> events(new NetFreqCounter());
  ++*events;
  ++*events;
  events->collect();
  // Falls into the second interval: the lifetime count becomes 3 and the current one 1, while
  // string still shows the 2 of the last collection.
  ++*events;
  EXPECT_EQ(events->current_data().value_num.num, 3u);
  EXPECT_EQ(events->current_data().sample_num.num, 1u);
  EXPECT_EQ(events->string(false).rfind("v~num: 2, s~num: 2, s~freq: ", 0), 0u);

  boost::intrusive_ptr<NetRateCounter> bytes(new NetRateCounter());
  bytes->update(100);
  bytes->collect();
  // 100 was collected before and 50 comes after, so the lifetime sum is 150 and the interval's is
  // 50.
  bytes->update(50);
  EXPECT_EQ(bytes->current_data().value_sum.sum, 150.0);
  EXPECT_EQ(bytes->current_data().sample_sum.sum, 50.0);
  EXPECT_EQ(bytes->units(), "bytes");
  EXPECT_EQ(NetFreqCounter::kTypeId, 0x2080000800ULL);
  EXPECT_EQ(NetRateCounter::kTypeId, 0x1800008000ULL);
}

// Updates from many threads while another collects: each lands in exactly
// one interval, and the lifetime counts all of them.
TEST(NetCountersTest, ConcurrentUpdatesAreNeitherLostNorCountedTwice) {
  boost::intrusive_ptr<NetFreqCounter> events(new NetFreqCounter());
  boost::intrusive_ptr<NetRateCounter> bytes(new NetRateCounter());
  constexpr int kThreads = 4, kUpdates = 20000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kUpdates; ++i) {
        ++*events;
        bytes->update(3);
      }
      --running;
    });
  }
  // Adds up what each collection took out. An update lost between two intervals would leave the
  // sum short of the 80000 made, and one counted in both would push it over.
  uint64_t event_samples = 0;
  double byte_samples = 0;
  // Only this thread collects, so collected_data cannot be replaced between the collect call and
  // the read.
  while (running > 0) {
    events->collect();
    bytes->collect();
    event_samples += events->collected_data().sample_num.num;
    byte_samples += bytes->collected_data().sample_sum.sum;
  }
  // Destroying a thread that is still joinable ends the process, so every writer is joined here.
  for (auto& w : writers) w.join();
  // Updates made after the last collection are still in the current interval and have to be added.
  event_samples += events->current_data().sample_num.num;
  byte_samples += bytes->current_data().sample_sum.sum;
  EXPECT_EQ(events->current_data().value_num.num, uint64_t{kThreads * kUpdates});
  EXPECT_EQ(event_samples, uint64_t{kThreads * kUpdates});
  // Exact comparison of doubles holds here, as the sums are whole numbers up to 240000, far below
  // 2^53.
  EXPECT_EQ(bytes->current_data().value_sum.sum, 3.0 * kThreads * kUpdates);
  EXPECT_EQ(byte_samples, 3.0 * kThreads * kUpdates);
}

TEST(ConnectionTypesTest, TextsAndInfo) {
  EXPECT_STREQ(ConnectionPriorityToCStr(ConnectionPriority::HIGH), "high");
  // A value outside the enum must give a marker text, not a null pointer, so it can still be
  // printed.
  EXPECT_STREQ(ConnectionPriorityToCStr(static_cast<ConnectionPriority>(3)),
               "<ConnectionPriority::INVALID>");
  EXPECT_STREQ(ConnectionSideToCStr(ConnectionSide::SERVER), "server");
  EXPECT_STREQ(ConnectionSideToCStr(static_cast<ConnectionSide>(2)), "<StreamSide::INVALID>");
  EXPECT_STREQ(CloseReasonToCStr(CloseReason::BY_PEER), "by peer");
  EXPECT_STREQ(CloseReasonToCStr(static_cast<CloseReason>(5)), "<CloseReason::INVALID>");

  ConnectionInfo info;
  info.id = 7;
  info.priority = ConnectionPriority::NORMAL;
  info.side = ConnectionSide::CLIENT;
  info.endpoint = Endpoint("tcp://10.0.0.5:80");
  info.peer_ep = Endpoint("tcp://10.0.0.5:80");
  info.window = 5;
  // The local endpoint was never set and prints as empty text, with its label kept.
  EXPECT_EQ(info.to_string(),
            "{id: 7, pr: normal, side: client, endpoint: tcp://10.0.0.5:80, local-ep: , "
            "peer-ep: tcp://10.0.0.5:80, peer-auth: {certificate: none}}");
  ConnectionInfo other = info;
  other.window = 9;
  EXPECT_EQ(info, other);  // the window is not compared
  other.priority = ConnectionPriority::HIGH;
  EXPECT_NE(info, other);
}

}  // namespace
}  // namespace ozn::net
