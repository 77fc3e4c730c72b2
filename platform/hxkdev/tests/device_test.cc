#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hxk/chardev_host.h"
#include "hxkuser/hxku.h"
#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "platform/hxkdev/wire.h"
#include "platform/hxkdev/tests/dev_test_support.h"
#include "platform/hxkdev/tests/test_device.h"

namespace hxk::dev::testing {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Subprocess;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

enum class Mode { kInProcess, kRequest, kDirect, kAuto };

// The same device served four ways: by this process (the shim calls the
// operations directly), and by a module in the host program, with copies
// done as requests to this process, by reading this process's memory, or
// (the host's default) by reading the memory of the process that sent the
// operation.
class DeviceTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (GetParam() == Mode::kInProcess) {
      path_ = "/dev/hxktest-local";
      ASSERT_EQ(RegisterTestDevice("hxktest-local", &local_), HXK_OK);
    } else {
      path_ = "/dsfs/devices/char/hxkdriver/hxktest";
      const char* root = std::getenv("HXK_ROOT");
      config_ = std::string(root) + "/host.yaml";
      ozn::testing::WriteFile(config_, std::string("root: ") + root + "\nmodulePath: [" HXK_TEST_MODULE_DIR "]\n" +
                                           "modules:\n  - name: tmod_chardev\n    params: [" + ModeParam() +
                                           "]\n");
      std::string hxkhost = (std::filesystem::path(HelperPath()).parent_path() / "hxkhost").string();
      host_ = std::make_unique<Subprocess>(std::vector<std::string>{hxkhost, "--config", config_});
      ASSERT_TRUE(host_->WaitForOutput("hxkhost ready", 20s)) << host_->err();
    }
    fd_ = hxku_open(path_.c_str(), 0);
    ASSERT_GE(fd_, 0) << errno;
  }
  void TearDown() override {
    if (fd_ >= 0) {
      EXPECT_EQ(hxku_close(fd_), 0);
    }
    if (local_) {
      EXPECT_EQ(hxk_CharDevUnregister(local_), HXK_OK);
    }
    if (host_) {
      host_->Kill(SIGTERM);
      ASSERT_TRUE(host_->Wait(20s));
      EXPECT_EQ(host_->exit_code(), 0) << host_->err();
    }
  }
  std::string ModeParam() const {
    switch (GetParam()) {
      case Mode::kRequest: return "CopyRequests=1";
      case Mode::kDirect: return "CopyDirect=1";
      default: return "CopyDirect=0";
    }
  }
  std::string path_;
  hxk_CharDev local_ = nullptr;
  std::unique_ptr<Subprocess> host_;
  std::string config_;
  int fd_ = -1;
};

const AddArgs kReadOnlyArgs = {1, 2, 0};

TEST_P(DeviceTest, IoctlTable) {
  AddArgs add{40, 2, 0};
  std::vector<uint8_t> big(614400);
  FillArgs fill{reinterpret_cast<uint64_t>(big.data()), static_cast<uint32_t>(big.size()), 7};
  FillArgs fill_bad{0x10, 16, 0};
  struct Row {
    const char* name;
    uint32_t cmd;
    void* arg;
    int result;  // -1: fails with errno and status below
    int err;
    uint32_t status;
  };
  const Row rows[] = {
      {"copy in and out", kAdd, &add, 0, 0, HXK_OK},
      {"614 KB out", kFill, &fill, static_cast<int>(big.size()), 0, HXK_OK},
      {"bad user pointer", kAdd, reinterpret_cast<void*>(0x10), -1, EFAULT, HXK_INVALID_MEMMAP},
      {"bad pointer inside the record", kFill, &fill_bad, -1, EFAULT, HXK_INVALID_MEMMAP},
      {"read-only user memory", kAdd, const_cast<AddArgs*>(&kReadOnlyArgs), -1, EFAULT, HXK_INVALID_MEMMAP},
      {"driver status", kMissing, nullptr, -1, ENOENT, HXK_NOT_FOUND},
      {"unknown command", 99, nullptr, -1, ENOTTY, HXK_INVALID_IOCTL},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    errno = 0;
    EXPECT_EQ(hxku_ioctl(fd_, r.cmd, r.arg), r.result);
    EXPECT_EQ(hxku_last_status(), r.status);
    if (r.result < 0) {
      EXPECT_EQ(errno, r.err);
    }
  }
  EXPECT_EQ(add.sum, 42u);
  bool filled = true;
  for (size_t i = 0; i < big.size(); ++i) filled &= big[i] == static_cast<uint8_t>(7 + i);
  EXPECT_TRUE(filled);
  EXPECT_EQ(hxku_ioctl(fd_, kCount, nullptr), static_cast<int>(std::size(rows)) + 1) << "per-open state";
}

constexpr size_t kPage = 4096;

// Pages of this process's memory, writable until Protect says otherwise.
class Pages {
 public:
  explicit Pages(size_t n) : n_(n) {
    void* p = ::mmap(nullptr, n * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~Pages() {
    if (data_ != nullptr) ::munmap(data_, n_ * kPage);
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  uint8_t* data() const { return data_; }
  bool Protect(size_t page, int prot) const { return ::mprotect(data_ + page * kPage, kPage, prot) == 0; }

 private:
  size_t n_;
  uint8_t* data_ = nullptr;
};

// Copies at, across and away from the argument's own bytes, which a call
// posts with itself: each row's memory afterwards is what the same steps
// give on a plain copy of it, byte for byte, so a copy served from stale
// bytes, a copy out that never lands or one that lands beyond what was
// written shows.
TEST_P(DeviceTest, CopiesAroundTheArgumentMatchPlainMemory) {
  // Two pages, the argument at the start of the first; another buffer away.
  Pages pages(2);
  uint8_t* area = pages.data();
  ASSERT_NE(area, nullptr);
  std::vector<uint8_t> away(1024);
  auto at = [&](size_t off) { return reinterpret_cast<uint64_t>(area) + off; };
  auto far = [&](size_t off) { return reinterpret_cast<uint64_t>(away.data()) + off; };
  struct Row {
    const char* name;
    uint64_t src, dst, back;
    uint32_t len, backLen;
  };
  const Row rows[] = {
      {"inside the argument's bytes", at(64), at(128), at(120), 32, 40},
      {"written inside, read across their end", far(0), at(200), at(180), 40, 300},
      {"written across their end, read inside", far(16), at(240), at(236), 32, 20},
      {"read across their end, written away", at(100), far(512), at(8), 400, 16},
      {"nested pointers away from them", far(0), far(512), far(500), 64, 40},
      {"over the argument itself", at(40), at(0), at(0), 24, 64},
      // The next call finds the buffer at dst posted as long as this one.
      {"buffers for the next call", far(0), far(600), far(0), 32, 8},
      {"written across that buffer's end, read inside it", far(100), far(600), far(610), 64, 16},
  };
  // Twice: the second time each call's buffers are posted where the call
  // before it of the command found its buffers.
  for (int pass = 0; pass < 2; ++pass)
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SCOPED_TRACE(pass);
    for (size_t i = 0; i < 2 * kPage; ++i) area[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t i = 0; i < away.size(); ++i) away[i] = static_cast<uint8_t>(i * 13 + 5);
    const MoveArgs args{r.src, r.dst, r.back, r.len, r.backLen, 0, 0};
    std::memcpy(area, &args, sizeof args);
    std::vector<uint8_t> want_area(area, area + 2 * kPage), want_away = away;
    auto model = [&](uint64_t user) {
      if (user >= at(0) && user < at(2 * kPage)) return want_area.data() + (user - at(0));
      return want_away.data() + (user - far(0));
    };
    std::vector<uint8_t> moved(model(r.src), model(r.src) + r.len);
    std::memcpy(model(r.dst), moved.data(), r.len);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < r.backLen; ++i) sum += model(r.back)[i];
    std::memcpy(want_area.data() + offsetof(MoveArgs, sum), &sum, 4);

    EXPECT_EQ(hxku_ioctl(fd_, kMove, area), 0) << errno;
    EXPECT_EQ(std::memcmp(area, want_area.data(), want_area.size()), 0);
    EXPECT_EQ(away, want_away);
  }
}

// A buffer the argument points to, at the pointer the last call of the
// command had there, then at others: longer than the last, unmapped,
// read-only, over the argument itself. Each call's memory afterwards is
// what a plain fill gives.
TEST_P(DeviceTest, BuffersTheArgumentPointsTo) {
  Pages pages(4);
  uint8_t* area = pages.data();
  ASSERT_NE(area, nullptr);
  ASSERT_TRUE(pages.Protect(2, PROT_READ));
  ASSERT_TRUE(pages.Protect(3, PROT_NONE));
  uint8_t* args = area;  // the FillArgs record
  struct Row {
    const char* name;
    size_t at;  // of the filled buffer in the area
    uint32_t len;
    int result;
    uint32_t lands;  // bytes written: a failed copy out keeps what it wrote
  };
  const Row rows[] = {
      {"first", kPage, 64, 64, 64},
      {"at the same place", kPage, 64, 64, 64},
      {"longer than the last", kPage + 512, 300, 300, 300},
      {"shorter, at the page's end", 2 * kPage - 16, 16, 16, 16},
      {"over the argument itself", 4, 64, 64, 64},
      {"running into read-only memory", 2 * kPage - 16, 64, -1, 16},
      {"in read-only memory", 2 * kPage + 8, 16, -1, 0},
      {"unmapped", 3 * kPage + 8, 16, -1, 0},
      {"again where it was", kPage, 64, 64, 64},
  };
  uint32_t seed = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (size_t i = 0; i < 2 * kPage; ++i) area[i] = static_cast<uint8_t>(i * 5 + 1);
    const FillArgs fill{reinterpret_cast<uint64_t>(area + r.at), r.len, ++seed};
    std::memcpy(args, &fill, sizeof fill);
    std::vector<uint8_t> want(area, area + 2 * kPage);
    for (uint32_t i = 0; i < r.lands; ++i) want[r.at + i] = static_cast<uint8_t>(fill.seed + i);
    errno = 0;
    EXPECT_EQ(hxku_ioctl(fd_, kFill, args), r.result);
    if (r.result < 0) {
      EXPECT_EQ(errno, EFAULT);
      EXPECT_EQ(hxku_last_status(), HXK_INVALID_MEMMAP);
    }
    EXPECT_EQ(std::memcmp(area, want.data(), want.size()), 0);
  }
}

// An argument that runs into memory the caller cannot write, or has not
// mapped: the caller does not fault, the part it can reach is served, and
// the copy past it fails as it would without the posted bytes.
TEST_P(DeviceTest, AnArgumentAtTheEndOfItsMemory) {
  Pages pages(3);
  uint8_t* area = pages.data();
  ASSERT_NE(area, nullptr);
  ASSERT_TRUE(pages.Protect(2, PROT_NONE));
  // What of the record the mapped pages hold.
  auto place = [&](size_t off, AddArgs a) {
    std::memcpy(area + off, &a, std::min(sizeof a, 2 * kPage - off));
    return area + off;
  };
  struct Row {
    const char* name;
    size_t off;  // of the {a, b, sum} record in the three pages
    int result;
    uint32_t status;
  };
  const Row rows[] = {
      {"all of it writable", kPage - 12, 0, HXK_OK},
      {"its sum in read-only memory", kPage - 8, -1, HXK_INVALID_MEMMAP},
      {"in read-only memory before an unmapped page", 2 * kPage - 12, -1, HXK_INVALID_MEMMAP},
      {"its sum unmapped", 2 * kPage - 8, -1, HXK_INVALID_MEMMAP},
      {"in an unmapped page", 2 * kPage, -1, HXK_INVALID_MEMMAP},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(pages.Protect(1, PROT_READ | PROT_WRITE));
    uint8_t* arg = r.off + 8 <= 2 * kPage ? place(r.off, {40, 2, 0}) : area + r.off;
    if (r.off + sizeof(AddArgs) > kPage) {
      ASSERT_TRUE(pages.Protect(1, PROT_READ));
    }
    errno = 0;
    EXPECT_EQ(hxku_ioctl(fd_, kAdd, arg), r.result);
    EXPECT_EQ(hxku_last_status(), r.status);
    if (r.result == 0) {
      AddArgs got{};
      std::memcpy(&got, arg, sizeof got);
      EXPECT_EQ(got.sum, 42u);
    } else {
      EXPECT_EQ(errno, EFAULT);
    }
  }
}

// Copies in and out of memory of every kind: writable, read-only, unmapped,
// and ranges that run from one into the next. A copy in from memory the
// caller can read works; one that meets unmapped memory, or a copy out that
// meets memory the caller cannot write, fails and leaves the other end as
// it was, but for the bytes a failed copy out wrote before the bad page.
TEST_P(DeviceTest, CopiesFromAndToEveryKindOfMemory) {
  // 0: the record; 1, 4: writable; 2: read-only; 3, 5: no access, as an
  // unmapped page is to a copy: a hole left by munmap could be mapped again
  // by the time the copy runs.
  Pages pages(6);
  uint8_t* area = pages.data();
  ASSERT_NE(area, nullptr);
  ASSERT_TRUE(pages.Protect(3, PROT_NONE));
  ASSERT_TRUE(pages.Protect(5, PROT_NONE));
  auto page = [&](size_t n) { return area + n * kPage; };
  struct Row {
    const char* name;
    uint8_t* src;
    uint8_t* dst;
    uint32_t len;
    int result;
    uint32_t lands;  // bytes of dst written
    uint32_t seen;   // bytes of dst this process can read
  };
  const Row rows[] = {
      {"writable to writable", page(1) + 100, page(4) + 200, 64, 0, 64, 64},
      {"from read-only", page(2) + 8, page(1) + 8, 64, 0, 64, 64},
      {"from writable into read-only", page(2) - 32, page(1), 64, 0, 64, 64},
      {"a page's worth across two", page(1) - 16, page(4), kPage, 0, kPage, kPage},
      {"from read-only into unmapped", page(3) - 16, page(1), 32, -1, 0, 32},
      {"from writable into unmapped", page(5) - 16, page(1), 32, -1, 0, 32},
      {"from unmapped", page(3) + 8, page(1), 16, -1, 0, 16},
      {"to read-only", page(1), page(2) + 8, 16, -1, 0, 16},
      {"to writable into read-only", page(1), page(2) - 16, 32, -1, 16, 32},
      {"to writable into unmapped", page(1), page(5) - 16, 32, -1, 16, 16},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(pages.Protect(2, PROT_READ | PROT_WRITE));
    for (size_t n : {0, 1, 2, 4})
      for (size_t i = 0; i < kPage; ++i) page(n)[i] = static_cast<uint8_t>(n * 31 + i * 7);
    ASSERT_TRUE(pages.Protect(2, PROT_READ));
    const MoveArgs args{reinterpret_cast<uint64_t>(r.src), reinterpret_cast<uint64_t>(r.dst), 0, r.len, 0, 0, 0};
    std::memcpy(area, &args, sizeof args);
    std::vector<uint8_t> want(r.dst, r.dst + r.seen);
    if (r.lands != 0) std::memcpy(want.data(), r.src, r.lands);
    errno = 0;
    EXPECT_EQ(hxku_ioctl(fd_, kMove, area), r.result);
    if (r.result != 0) {
      EXPECT_EQ(errno, EFAULT);
      EXPECT_EQ(hxku_last_status(), HXK_INVALID_MEMMAP);
    }
    EXPECT_EQ(std::memcmp(r.dst, want.data(), want.size()), 0);
    bool kept = true;
    for (size_t i = 0; i < kPage; ++i) kept &= page(2)[i] == static_cast<uint8_t>(2 * 31 + i * 7);
    EXPECT_TRUE(kept) << "read-only memory changed";
  }
}

// Buffers on the calling thread's own stack are copied in place, with no
// look at their pages: that holds from the caller's frame to the stack's
// top and no further. A thread runs on a stack that a no-access page
// follows; a move between its own locals works, one that reads from its
// stack's last bytes into that page fails as any bad range does.
TEST_P(DeviceTest, CopiesOnTheCallersStackEndAtItsTop) {
  constexpr size_t kStackPages = 256;
  Pages stack(kStackPages + 1);
  ASSERT_NE(stack.data(), nullptr);
  ASSERT_TRUE(stack.Protect(kStackPages, PROT_NONE));
  struct Run {
    int fd;
    uint64_t top;
    int moved[2] = {-1, -1};  // the same move twice: the second posts its buffers
    bool same = false;
    int past = 0, past_errno = 0;
    uint32_t past_status = 0;
    bool past_kept = false;
  } run{fd_, reinterpret_cast<uint64_t>(stack.data() + kStackPages * kPage)};
  auto body = [](void* p) -> void* {
    Run& r = *static_cast<Run*>(p);
    uint8_t src[96], dst[96];
    for (size_t i = 0; i < sizeof src; ++i) src[i] = static_cast<uint8_t>(i * 5 + 1);
    for (int pass = 0; pass < 2; ++pass) {
      std::memset(dst, 0, sizeof dst);
      MoveArgs m{reinterpret_cast<uint64_t>(src), reinterpret_cast<uint64_t>(dst), 0, sizeof src, 0, 0, 0};
      r.moved[pass] = hxku_ioctl(r.fd, kMove, &m);
    }
    r.same = std::memcmp(src, dst, sizeof dst) == 0;
    std::memset(dst, 0x5a, sizeof dst);
    MoveArgs m{r.top - 16, reinterpret_cast<uint64_t>(dst), 0, 32, 0, 0, 0};
    errno = 0;
    r.past = hxku_ioctl(r.fd, kMove, &m);
    r.past_errno = errno;
    r.past_status = hxku_last_status();
    r.past_kept = std::all_of(dst, dst + sizeof dst, [](uint8_t b) { return b == 0x5a; });
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstack(&attr, stack.data(), kStackPages * kPage), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, &run), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(run.moved[0], 0);
  EXPECT_EQ(run.moved[1], 0);
  EXPECT_TRUE(run.same);
  EXPECT_EQ(run.past, -1);
  EXPECT_EQ(run.past_errno, EFAULT);
  EXPECT_EQ(run.past_status, HXK_INVALID_MEMMAP);
  EXPECT_TRUE(run.past_kept);
}

// A child that inherited the open calls with its own memory at the same
// addresses: the host reads and writes the child's copy, never the parent's.
TEST_P(DeviceTest, AnInheritedOpenCopiesFromTheProcessThatCalls) {
  if (GetParam() == Mode::kInProcess) GTEST_SKIP() << "no other process";
  AddArgs add{1, 1, 0};
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    add = {20, 22, 0};
    int rc = hxku_ioctl(fd_, kAdd, &add);
    ::_exit(rc == 0 && add.sum == 42 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's sum came back to the child";
  EXPECT_EQ(add.sum, 0u) << "the parent's memory was left alone";
  EXPECT_EQ(hxku_ioctl(fd_, kAdd, &add), 0);
  EXPECT_EQ(add.sum, 2u);
}

TEST_P(DeviceTest, WakePollersMakesTheDescriptorReadable) {
  uint32_t events = 99;
  ASSERT_EQ(hxku_poll(fd_, &events), 0);
  EXPECT_EQ(events, 0u);
  ASSERT_EQ(hxku_ioctl(fd_, kWake, nullptr), 0);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd_, &set);
  timeval tv{5, 0};
  ASSERT_EQ(::select(fd_ + 1, &set, nullptr, nullptr, &tv), 1);
  ASSERT_EQ(hxku_poll(fd_, &events), 0);
  EXPECT_EQ(events, HXK_POLL_IN);
}

// Calls that find the other end asleep: the next call after a pause, a call
// that runs longer than its caller waits awake, a wake-up during such a
// call. Each is answered, and the descriptor is readable only for the wake.
// Whether the descriptor becomes readable within `tv`.
bool Readable(int fd, timeval tv) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  return ::select(fd + 1, &set, nullptr, nullptr, &tv) == 1;
}

TEST_P(DeviceTest, CallsThatFindTheOtherEndAsleep) {
  auto readable = [this](timeval tv) { return Readable(fd_, tv); };
  struct Row {
    const char* name;
    std::chrono::milliseconds pause;
    uint32_t cmd;
  };
  for (const Row& r : {Row{"after a pause", 20ms, kAdd}, Row{"a long call", 0ms, kSlowAdd},
                       Row{"a long call after a pause", 20ms, kSlowAdd}}) {
    SCOPED_TRACE(r.name);
    for (uint32_t i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(r.pause);
      AddArgs add{i, 10, 0};
      ASSERT_EQ(hxku_ioctl(fd_, r.cmd, &add), 0);
      EXPECT_EQ(add.sum, i + 10);
      EXPECT_FALSE(readable({0, 20000}));
    }
  }
  // Another open of the device wakes this one's pollers.
  const int other = hxku_open(path_.c_str(), 0);
  ASSERT_GE(other, 0);
  std::thread waker([other] {
    std::this_thread::sleep_for(1ms);
    EXPECT_EQ(hxku_ioctl(other, kWake, nullptr), 0);
  });
  AddArgs add{1, 2, 0};
  EXPECT_EQ(hxku_ioctl(fd_, kSlowAdd, &add), 0);
  waker.join();
  EXPECT_EQ(hxku_close(other), 0);
  EXPECT_EQ(add.sum, 3u);
  EXPECT_TRUE(readable({5, 0}));
  uint32_t events = 0;
  ASSERT_EQ(hxku_poll(fd_, &events), 0);
  EXPECT_EQ(events, HXK_POLL_IN);
}

// A wake already on the descriptor when a call begins is read off it by
// the call; it must still be there for the caller's select afterwards.
TEST_P(DeviceTest, AWakeReadByACallStaysForTheSelect) {
  const int other = hxku_open(path_.c_str(), 0);
  ASSERT_GE(other, 0);
  ASSERT_EQ(hxku_ioctl(other, kWake, nullptr), 0);
  ASSERT_TRUE(Readable(fd_, {5, 0}));
  AddArgs add{1, 2, 0};
  ASSERT_EQ(hxku_ioctl(fd_, kAdd, &add), 0);
  EXPECT_EQ(add.sum, 3u);
  EXPECT_EQ(hxku_close(other), 0);
  EXPECT_TRUE(Readable(fd_, {5, 0}));
  uint32_t events = 0;
  ASSERT_EQ(hxku_poll(fd_, &events), 0);
  EXPECT_EQ(events, HXK_POLL_IN);
}

// A client that drains what woke it without asking the device never reads
// its wake-ups: they are one readiness, not a queue that fills its socket
// until the waker (a datapath thread) blocks for good. One poll takes it.
TEST_P(DeviceTest, WakeUpsNobodyReadsDoNotBlockTheWaker) {
  const int other = hxku_open(path_.c_str(), 0);
  ASSERT_GE(other, 0);
  constexpr int kWakes = 3000;  // far past what a socket's buffer holds as frames
  std::atomic<int> done{0};
  std::thread waker([&] {
    for (int i = 0; i < kWakes; ++i)
      if (hxku_ioctl(other, kWake, nullptr) == 0) ++done;
  });
  const bool finished = ozn::testing::Eventually([&] { return done == kWakes; }, 30s, 10ms);
  if (!finished) {
    // The waker is stuck on this open's socket: its bytes read raw let it
    // go (the open is of no further use).
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    char sink[4096];
    while (done < kWakes) {
      if (::read(fd_, sink, sizeof sink) <= 0) std::this_thread::sleep_for(1ms);
    }
  }
  waker.join();
  ASSERT_TRUE(finished) << "a blocked waker: the wake-ups piled up on the socket";
  EXPECT_EQ(hxku_close(other), 0);
  EXPECT_TRUE(Readable(fd_, {5, 0}));
  uint32_t events = 0;
  ASSERT_EQ(hxku_poll(fd_, &events), 0);
  EXPECT_EQ(events, HXK_POLL_IN);
  EXPECT_FALSE(Readable(fd_, {0, 50000})) << "the poll took every waiting wake-up";
}

// Memory a device maps for its caller is the caller's, wherever the device
// runs: there at once, gone at unmap; a client in another process lets the
// device unmap only what it mapped for it, and drops the rest at close.
//
// Another thread may map fresh memory where the device's was as soon as it
// is gone, so "gone" is checked as "our bytes are no longer there", read
// through /proc/self/mem so that an unmapped page is an error, not a crash.
TEST_P(DeviceTest, MapsLandInTheCaller) {
  auto mapped = [](uint64_t addr, uint64_t len) {
    return ::msync(reinterpret_cast<void*>(addr), len, MS_ASYNC) == 0;
  };
  auto still_ours = [](uint64_t addr, uint64_t len, uint8_t seed) {
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0) << errno;
    if (mem < 0) return true;
    std::vector<uint8_t> bytes(len);
    const ssize_t n = ::pread(mem, bytes.data(), len, static_cast<off_t>(addr));
    ::close(mem);
    if (n != static_cast<ssize_t>(len)) return false;
    for (uint64_t i = 0; i < len; ++i) {
      if (bytes[i] != static_cast<uint8_t>(seed + i)) return false;
    }
    return true;
  };
  MapArgs m{8192, 5, 0, 0};
  ASSERT_EQ(hxku_ioctl(fd_, kMap, &m), 0) << hxku_last_status();
  ASSERT_NE(m.address, 0u);
  const auto* p = reinterpret_cast<const uint8_t*>(m.address);
  EXPECT_EQ(p[0], 5);
  EXPECT_EQ(p[8191], static_cast<uint8_t>(5 + 8191));
  EXPECT_TRUE(still_ours(m.address, m.length, 5));
  UnmapArgs u{m.address, m.length};
  ASSERT_EQ(hxku_ioctl(fd_, kUnmap, &u), 0) << hxku_last_status();
  EXPECT_FALSE(still_ours(m.address, m.length, 5));
  if (GetParam() == Mode::kInProcess) return;  // the device is this process

  std::vector<uint8_t> mine(8192, 1);
  u = {reinterpret_cast<uint64_t>(mine.data()) & ~uint64_t{4095}, 4096};
  EXPECT_EQ(hxku_ioctl(fd_, kUnmap, &u), -1);
  EXPECT_EQ(hxku_last_status(), static_cast<uint32_t>(HXK_BAD_PARAM));
  EXPECT_TRUE(mapped(u.address, u.length));
  ASSERT_EQ(hxku_ioctl(fd_, kMap, &m), 0) << hxku_last_status();
  u = {m.address, 4096};
  EXPECT_EQ(hxku_ioctl(fd_, kUnmap, &u), -1) << "not at the length it was mapped";
  EXPECT_TRUE(mapped(m.address, m.length));
  EXPECT_EQ(hxku_close(fd_), 0);
  fd_ = -1;
  EXPECT_FALSE(still_ours(m.address, m.length, 5));
}

// Each open is a thread of the host: one peer, and all peers together, get a
// bounded number, and the refusal says why.
TEST_P(DeviceTest, OpensAreBoundedPerPeerAndPerDevice) {
  if (GetParam() != Mode::kRequest) return;  // the bound is the host program's
  const std::string refused = "status " + std::to_string(HXK_LIMIT_EXCEEDED);
  std::vector<int> mine;  // fd_ is the first of 64
  for (int i = 1; i < 64; ++i) {
    int fd = hxku_open(path_.c_str(), 0);
    ASSERT_GE(fd, 0) << i;
    mine.push_back(fd);
  }
  EXPECT_EQ(hxku_open(path_.c_str(), 0), -1);
  EXPECT_EQ(hxku_last_status(), static_cast<uint32_t>(HXK_LIMIT_EXCEEDED));
  std::vector<std::unique_ptr<Subprocess>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<Subprocess>(std::vector<std::string>{HelperPath(), "open", path_, "64"}));
    ASSERT_TRUE(peers.back()->WaitForOutput("opened 64 status 0", 20s)) << peers.back()->out();
  }
  // 4 x 64: the device is full for everyone.
  Subprocess late({HelperPath(), "open", path_, "1"});
  EXPECT_TRUE(late.WaitForOutput("opened 0 " + refused, 20s)) << late.out();

  // Opens that end make room again.
  ASSERT_EQ(hxku_close(mine.back()), 0);
  mine.pop_back();
  int again = -1;
  EXPECT_TRUE(ozn::testing::Eventually([&] { return (again = hxku_open(path_.c_str(), 0)) >= 0; }, 20s, 50ms));
  if (again >= 0) mine.push_back(again);
  peers.back()->CloseStdin();
  ASSERT_TRUE(peers.back()->Wait(20s));
  EXPECT_TRUE(ozn::testing::Eventually(
      [&] {
        ozn::testing::ProcessOptions quick;
        quick.timeout = 20s;
        return ozn::testing::RunProcess({HelperPath(), "open", path_, "1"}, quick).out.find("opened 1 status 0") !=
               std::string::npos;
      },
      20s, 100ms));
  for (int fd : mine) EXPECT_EQ(hxku_close(fd), 0);
}

// Ioctl records announcing 64 MiB, their bodies sent after them, on sixteen
// opens: each open ends at its header, and the host program holds nothing of
// what came.
TEST_P(DeviceTest, AnIoctlRecordAnnouncingMoreThanOneEndsItsOpen) {
  if (GetParam() != Mode::kRequest) return;  // the host program reads the frames
  const std::string socket = std::string(std::getenv("HXK_ROOT")) + "/dev/hxktest";
  const std::string pid = std::to_string(host_->pid());
  auto status = [&](const char* field) {
    std::istringstream in(ozn::testing::ReadFile("/proc/" + pid + "/status"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field))) * 1024;
    }
    return 0ul;
  };
  const size_t before = status("VmRSS:");
  {
    std::ofstream clear("/proc/" + pid + "/clear_refs");
    clear << "5";
  }
  const uint32_t header[2] = {wire::kIoctl, 64u << 20};
  const std::vector<uint8_t> body(64u << 20, 0x5a);
  std::vector<std::thread> peers;
  std::atomic<int> ended{0};
  for (int i = 0; i < 16; ++i) {
    peers.emplace_back([&] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, socket.c_str(), socket.size() + 1);
      wire::Frame opened;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && wire::ReadFrame(fd, &opened) &&
          wire::WriteAll(fd, header, sizeof header)) {
        // The host hangs up at the header: the body cannot all go.
        if (!wire::WriteAll(fd, body.data(), body.size())) ++ended;
      }
      ::close(fd);
    });
  }
  for (std::thread& t : peers) t.join();
  EXPECT_EQ(ended, 16);
  const size_t peak = status("VmHWM:");
  EXPECT_LT(peak, before + (16u << 20)) << (peak - before) / (1 << 20) << " MiB more";
  // The device still serves: this open's first ioctl.
  EXPECT_EQ(hxku_ioctl(fd_, kCount, nullptr), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeviceTest,
                         ::testing::Values(Mode::kInProcess, Mode::kRequest, Mode::kDirect, Mode::kAuto),
                         [](const auto& info) {
                           switch (info.param) {
                             case Mode::kInProcess: return std::string("InProcess");
                             case Mode::kRequest: return std::string("HostProgramRequests");
                             case Mode::kDirect: return std::string("HostProgramDirect");
                             default: return std::string("HostProgramAuto");
                           }
                         });

// A child of a process that serves its own device copies its own memory,
// read-only memory too (which the kernel reads by process id): never the
// parent's at the same address.
TEST(DeviceInProcess, AChildCopiesItsOwnMemory) {
  hxk_CharDev dev = nullptr;
  ASSERT_EQ(RegisterTestDevice("hxktest-fork", &dev), HXK_OK);
  const int fd = hxku_open("/dev/hxktest-fork", 0);
  ASSERT_GE(fd, 0) << errno;
  Pages pages(2);
  uint8_t* area = pages.data();
  ASSERT_NE(area, nullptr);
  std::memset(area + kPage, 'p', 64);
  // Once in this process first, so that what it learnt is there to go stale.
  const MoveArgs args{reinterpret_cast<uint64_t>(area + kPage), reinterpret_cast<uint64_t>(area + 512), 0, 64, 0, 0, 0};
  std::memcpy(area, &args, sizeof args);
  ASSERT_TRUE(pages.Protect(1, PROT_READ));
  ASSERT_EQ(hxku_ioctl(fd, kMove, area), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = pages.Protect(1, PROT_READ | PROT_WRITE);
    std::memset(area + kPage, 'c', 64);
    ok = ok && pages.Protect(1, PROT_READ) && hxku_ioctl(fd, kMove, area) == 0;
    for (int i = 0; i < 64; ++i) ok = ok && area[512 + i] == 'c';
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child moved its own bytes";
  EXPECT_EQ(area[512], 'p');
  EXPECT_EQ(hxku_close(fd), 0);
  EXPECT_EQ(hxk_CharDevUnregister(dev), HXK_OK);
}

// A frame names its sender only when one process sent all of it: a header
// from a child that shares the socket and a payload from this process is a
// frame of no known sender, so no copy can land in the child's memory on
// this process's say.
TEST(DeviceWire, AFrameNamesTheOneProcessThatSentAllOfIt) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int on = 1;
  ASSERT_EQ(::setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  const uint8_t req[12] = {};
  const uint32_t header[2] = {wire::kIoctl, sizeof req};
  struct Row {
    const char* name;
    bool childHeader, childBody;
  };
  for (const Row& r : {Row{"all from the child", true, true}, Row{"all from this process", false, false},
                       Row{"header from the child", true, false}, Row{"payload from the child", false, true}}) {
    SCOPED_TRACE(r.name);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (r.childHeader && r.childBody) ::_exit(wire::WriteFrame(sv[0], wire::kIoctl, req, sizeof req) ? 0 : 1);
      bool ok = true;
      if (r.childHeader) ok = wire::WriteAll(sv[0], header, sizeof header);
      if (r.childBody) ok = wire::WriteAll(sv[0], req, sizeof req);
      ::_exit(ok ? 0 : 1);
    }
    // The child's part goes first when it sends the header; this process's
    // part waits until the child is done.
    if (!r.childHeader) {
      ASSERT_TRUE(wire::WriteAll(sv[0], header, sizeof header));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (!r.childBody) {
      ASSERT_TRUE(wire::WriteAll(sv[0], req, sizeof req));
    }
    wire::Frame frame;
    ASSERT_TRUE(wire::ReadFrame(sv[1], &frame));
    EXPECT_EQ(frame.payload.size(), sizeof req);
    pid_t want = r.childHeader && r.childBody ? child : !r.childHeader && !r.childBody ? ::getpid() : 0;
    EXPECT_EQ(frame.sender, want);
  }
  ::close(sv[0]);
  ::close(sv[1]);
}

// A frame's buffer grows with the bytes that came: a header announcing
// 64 MiB followed by four bytes costs no more than a small frame, and a large
// frame that does arrive arrives whole.
TEST(DeviceWire, FrameBufferGrowsWithTheBytesThatCame) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const uint32_t header[2] = {wire::kIoctl, 64u << 20};
  ASSERT_TRUE(wire::WriteAll(sv[0], header, sizeof header));
  ASSERT_TRUE(wire::WriteAll(sv[0], "abcd", 4));
  ::shutdown(sv[0], SHUT_WR);
  wire::Frame frame;
  EXPECT_FALSE(wire::ReadFrame(sv[1], &frame));
  EXPECT_LT(frame.payload.capacity(), size_t{1} << 20);
  ::close(sv[0]);
  ::close(sv[1]);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::vector<uint8_t> body((3u << 20) + 5);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  std::thread writer([&] { EXPECT_TRUE(wire::WriteFrame(sv[0], wire::kData, body.data(), body.size())); });
  EXPECT_TRUE(wire::ReadFrame(sv[1], &frame));
  writer.join();
  EXPECT_EQ(frame.type, wire::kData);
  EXPECT_TRUE(frame.payload == body);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(DeviceOpen, NamesThatAreNoDevice) {
  for (const char* path : {"/dev/nosuchdevice", "/dev/../etc/passwd", "/dev/..", "/tmp/x", "/dev/"}) {
    SCOPED_TRACE(path);
    errno = 0;
    EXPECT_EQ(hxku_open(path, 0), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  hxk_CharDev a, b;
  ASSERT_EQ(RegisterTestDevice("dup", &a), HXK_OK);
  EXPECT_EQ(RegisterTestDevice("dup", &b), HXK_EXISTS);
  EXPECT_EQ(RegisterTestDevice("a/b", &b), HXK_BAD_PARAM);
  EXPECT_EQ(hxk_CharDevUnregister(a), HXK_OK);
  EXPECT_EQ(hxk_CharDevUnregister(a), HXK_NOT_FOUND);
}

}  // namespace
}  // namespace hxk::dev::testing
