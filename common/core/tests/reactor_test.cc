/*
 * Checks how an io_service ends up on the epoll or the poll reactor, then runs the same socket,
 * timer, cancellation and fork scenarios on both. The choice depends on a force flag that is read
 * when the reactor is created, so the tests set the flag, ask for the active back end to create
 * the reactor, and clear the flag again. In the parameterised tests the fixture does this before
 * the body starts. The bodies queue operations on the shared `service_` and then run it until no
 * work is left.
 */
#include "common/core/reactor.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/core/tests/reactor_test_support.h"

namespace ozn {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using core::ReactorBackend;

// Linux lists each open descriptor of the process under this directory by its number; the entries
// starting with a dot are the directory itself and its parent.
int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count - 1;  // the directory stream itself
}

// Runs `body` in a forked child and returns its exit status.
template <typename Body>
int InChild(Body body) {
  pid_t pid = ::fork();
  // `_exit` keeps the child from returning into the test runner and from flushing output buffers
  // it inherited from the parent.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 100 plus the signal number, for example 111 for signal 11,
  // which stays apart from the small codes the body returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(ReactorChoiceTest, EpollWhenItTakesEveryKindPollWhenForced) {
  {
    boost::asio::io_service service;
    EXPECT_EQ(core::ActiveReactorBackend(service), ReactorBackend::kEpoll);
  }
  core::ForcePollReactor(true);
  boost::asio::io_service forced;
  core::ForcePollReactor(false);
  // The choice is made when the reactor is created, not when the io_service is.
  EXPECT_EQ(core::ActiveReactorBackend(forced), ReactorBackend::kEpoll);
  // This time the flag stays set until the query below has created the reactor, so poll is chosen.
  core::ForcePollReactor(true);
  boost::asio::io_service poll_service;
  EXPECT_EQ(core::ActiveReactorBackend(poll_service), ReactorBackend::kPoll);
  core::ForcePollReactor(false);
  // An io_service keeps its back end.
  EXPECT_EQ(core::ActiveReactorBackend(poll_service), ReactorBackend::kPoll);
}

TEST(ReactorChoiceTest, NoProbeDescriptorStaysOpen) {
  // Taken before the service exists, so that the difference counts only what the service holds; a
  // probe descriptor left open would make it more than three.
  const int before = OpenDescriptorCount();
  {
    boost::asio::io_service service;
    core::ActiveReactorBackend(service);
    // The epoll instance, its timerfd and the interrupter's eventfd.
    EXPECT_EQ(OpenDescriptorCount(), before + 3);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(ReactorChoiceTest, TheProbeRefusesWhatEpollCannotServe) {
  using boost::asio::detail::dynamic_poll_reactor;
  using boost::asio::detail::epoll_reactor;
  using boost::asio::detail::reactor_interface_impl;
  boost::asio::io_service service;
  // Building the epoll implementation directly lets the test hand the probe descriptors of its own
  // choosing.
  reactor_interface_impl<epoll_reactor> impl(service);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_NO_THROW(dynamic_poll_reactor::test_fd_with_epoll(impl, pair[0]));
  // `F_GETFD` fails on a closed descriptor, so any other result shows that it is still open.
  EXPECT_NE(::fcntl(pair[0], F_GETFD), -1);  // probing does not close it
  ::close(pair[0]);
  ::close(pair[1]);

  // A probe descriptor that could not be created.
  try {
    dynamic_poll_reactor::test_fd_with_epoll(impl, -1);
    // Reached only if the probe returns without throwing.
    ADD_FAILURE() << "accepted -1";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), EBADF);
  }
  // A kind epoll refuses: the library takes it without the reactor, the
  // probe must not.
  char path[] = "/tmp/reactor_probe_XXXXXX";
  // The name is removed right after the check, so the file vanishes once the descriptor is closed,
  // even when a later check fails.
  int file = ::mkstemp(path);
  ASSERT_NE(file, -1);
  ::unlink(path);
  try {
    dynamic_poll_reactor::test_fd_with_epoll(impl, file);
    ADD_FAILURE() << "accepted a regular file";
  } catch (const boost::system::system_error& e) {
    // `epoll_ctl` answers EPERM for a regular file, whereas the invalid descriptor above gives
    // EBADF.
    EXPECT_EQ(e.code().value(), EPERM);
  }
  ::close(file);
}

TEST(PollReactorTest, ADescriptorIsListedOnceWithAllItsEvents) {
  using boost::asio::detail::poll_reactor;
  // Both containers are passed to all four calls and carry what the earlier ones listed.
  // Descriptors 40 and 41 alternate, so comparing only with the last entry would list them twice.
  std::vector<pollfd> fds;
  std::unordered_map<int, std::size_t> index;
  poll_reactor::add_pollfd(40, poll_reactor::read_op, fds, index);
  poll_reactor::add_pollfd(41, poll_reactor::read_op, fds, index);
  poll_reactor::add_pollfd(40, poll_reactor::write_op, fds, index);
  poll_reactor::add_pollfd(41, poll_reactor::except_op, fds, index);
  ASSERT_EQ(fds.size(), 2u);
  EXPECT_EQ(fds[0].fd, 40);
  EXPECT_EQ(fds[0].events, POLLIN | POLLOUT);
  EXPECT_EQ(fds[1].fd, 41);
  // An except operation asks for POLLPRI, which is added to the POLLIN of the earlier read.
  EXPECT_EQ(fds[1].events, POLLIN | POLLPRI);
}

class ReactorIoTest : public testing::ReactorBackendTest {
 protected:
  void SetUp() override {
    // The base class has to run first: it sets the force flag that `ExpectBackend` then relies on
    // when it creates the reactor.
    testing::ReactorBackendTest::SetUp();
    ExpectBackend(service_);
  }
  // Constructed before `SetUp` sets the flag, which is fine because the back end is chosen only
  // when the reactor is created.
  boost::asio::io_service service_;
};

TEST_P(ReactorIoTest, TcpEchoOverLoopback) {
  // Port 0 lets the kernel pick a free port; the client learns it from `local_endpoint()`.
  tcp::acceptor acceptor(service_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(service_), server(service_);
  // The operations keep only references to these buffers, so they must live until `run()` has
  // returned.
  std::array<char, 5> echoed{}, received{};
  std::string status;
  acceptor.async_accept(server, [&](const boost::system::error_code& ec) {
    ASSERT_FALSE(ec) << ec.message();
    boost::asio::async_read(server, boost::asio::buffer(received),
                            [&](const boost::system::error_code& ec, std::size_t) {
                              ASSERT_FALSE(ec) << ec.message();
                              boost::asio::async_write(
                                  server, boost::asio::buffer(received),
                                  [](const boost::system::error_code&, std::size_t) {});
                            });
  });
  client.async_connect(acceptor.local_endpoint(), [&](const boost::system::error_code& ec) {
    ASSERT_FALSE(ec) << ec.message();
    // The length 5 leaves out the literal's terminating zero, matching the five bytes both reads
    // wait for.
    boost::asio::async_write(client, boost::asio::buffer("hello", 5),
                             [](const boost::system::error_code&, std::size_t) {});
    boost::asio::async_read(client, boost::asio::buffer(echoed),
                            [&](const boost::system::error_code& ec, std::size_t n) {
                              status = ec ? ec.message() : std::string(echoed.data(), n);
                            });
  });
  service_.run();
  EXPECT_EQ(status, "hello");
}

TEST_P(ReactorIoTest, AnEarlierTimerWakesABlockedRun) {
  // The pending hour-long wait keeps `run()` from returning and gives the reactor a long timeout
  // that the early timer has to cut short.
  boost::asio::steady_timer late(service_, 1h);
  late.async_wait([](const boost::system::error_code&) {});
  std::thread io([&] { service_.run(); });
  // Not a wait on anything the test can see: time for the run to block in
  // the reactor; shorter only weakens the test.
  std::this_thread::sleep_for(20ms);

  std::promise<void> fired;
  boost::asio::steady_timer early(service_);
  early.expires_after(5ms);
  early.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) fired.set_value();
    // Without this the hour-long wait would remain as work and `run()` would not return for the
    // join.
    late.cancel();
  });
  // Ten seconds is far more than 5 ms and far less than an hour, so it tells a woken reactor from
  // one still sleeping on the late timer.
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  io.join();
}

TEST_P(ReactorIoTest, HangUpRunsExceptionThenReadOperations) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // The stream descriptor takes ownership of `pair[0]`, so only the other end is closed by hand.
  boost::asio::posix::stream_descriptor mine(service_, pair[0]);
  std::vector<std::string> order;
  mine.async_wait(boost::asio::posix::stream_descriptor::wait_error,
                  [&](const boost::system::error_code&) { order.push_back("except"); });
  std::array<char, 4> buffer{};
  // Nothing is ever written to the pair, so this read can finish only through the close of the
  // peer, which it reports as end of file.
  mine.async_read_some(boost::asio::buffer(buffer),
                       [&](const boost::system::error_code& ec, std::size_t) {
                         order.push_back(ec == boost::asio::error::eof ? "read-eof" : "read");
                       });
  ::close(pair[1]);
  service_.run();
  // The parameter is true for poll, where the order is fixed.
  if (GetParam()) {
    EXPECT_EQ(order, (std::vector<std::string>{"except", "read-eof"}));
  } else {
    // epoll reports the read at once; only the outcome is common.
    EXPECT_EQ(order.size(), 2u);
  }
}

TEST_P(ReactorIoTest, CancelledOperationsCompleteWithOperationAborted) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  boost::asio::posix::stream_descriptor mine(service_, pair[0]);
  std::array<char, 4> buffer{};
  // Both start out as success, so a handler that never ran would fail the checks below.
  boost::system::error_code read_status, wait_status;
  mine.async_read_some(boost::asio::buffer(buffer),
                       [&](const boost::system::error_code& ec, std::size_t) { read_status = ec; });
  mine.async_wait(boost::asio::posix::stream_descriptor::wait_error,
                  [&](const boost::system::error_code& ec) { wait_status = ec; });
  // Runs what is ready without blocking, and here nothing is. The two pending operations still
  // count as work, so the service is not stopped and needs no restart before `run()`.
  service_.poll();
  mine.cancel();
  // `cancel()` only queues the handlers; they are called from here.
  service_.run();
  EXPECT_EQ(read_status, boost::asio::error::operation_aborted);
  EXPECT_EQ(wait_status, boost::asio::error::operation_aborted);
  ::close(pair[1]);
}

TEST_P(ReactorIoTest, WorksInAForkedChild) {
  // The parent's loop has run once, so its reactor holds live descriptors.
  boost::asio::steady_timer warm(service_, 1ms);
  warm.async_wait([](const boost::system::error_code&) {});
  service_.run();
  // `run()` stopped the service when it ran out of work, and without a restart the child's `run()`
  // would return at once.
  service_.restart();

  const int status = InChild([this] {
    // Must come before any other use in the child: an inherited epoll descriptor still refers to
    // the parent's instance, so asio has to recreate its internal descriptors.
    service_.notify_fork(boost::asio::io_service::fork_child);
    int pipefd[2];
    if (::pipe(pipefd) != 0) return 10;
    boost::asio::posix::stream_descriptor reader(service_, pipefd[0]);
    std::array<char, 3> buffer{};
    bool got = false;
    boost::asio::async_read(reader, boost::asio::buffer(buffer),
                            [&](const boost::system::error_code& ec, std::size_t n) {
                              got = !ec && n == 3 && std::string(buffer.data(), 3) == "abc";
                            });
    // The bytes are written from a timer handler, so the read has to wait in the reactor first,
    // and success needs both timers and descriptors to work in the child.
    boost::asio::steady_timer timer(service_, 5ms);
    timer.async_wait([&](const boost::system::error_code&) {
      if (::write(pipefd[1], "abc", 3) != 3) got = false;
    });
    service_.run();
    ::close(pipefd[1]);
    return got ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, ReactorIoTest, ::testing::Bool(), testing::BackendName);

}  // namespace
}  // namespace ozn
