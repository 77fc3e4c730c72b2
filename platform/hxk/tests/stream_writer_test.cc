#include "platform/hxk/src/stream_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"

namespace hxk {
namespace {

class StreamWriterTest : public ::testing::Test {
 protected:
  StreamWriterTest() : fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  ~StreamWriterTest() override { ::close(fd_); }
  std::string written() const { return ozn::testing::ReadFileIfAny(path_); }

  ozn::testing::TempDir dir_{"stream-writer"};
  const std::string path_ = dir_.file("log");
  const int fd_;
};

// Many batches' worth from two loggers at once: each line whole, each
// logger's lines in its order, none missing.
TEST_F(StreamWriterTest, LinesFromLoggersArriveWholeAndInOrder) {
  constexpr int kLines = 20000;
  StreamWriter writer(fd_);
  std::vector<std::thread> loggers;
  for (int t = 0; t < 2; ++t)
    loggers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        writer.line("host-1", "logger " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& l : loggers) l.join();
  writer.flush();
  std::istringstream in(written());
  int next[2] = {0, 0};
  for (std::string line; std::getline(in, line);) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "host-1: logger %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t == 0 || t == 1) << line;
    ASSERT_EQ(line, "host-1: logger " + std::to_string(t) + " line " + std::to_string(next[t]));
    ++next[t];
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

// A lone line does not wait for a batch to fill, and what is held when the
// writer goes is written first.
TEST_F(StreamWriterTest, AFewLinesAreWrittenWithoutAFlushAndOnClosing) {
  auto writer = std::make_unique<StreamWriter>(fd_);
  writer->line("h", "alone");
  EXPECT_TRUE(ozn::testing::Eventually([&] { return written() == "h: alone\n"; }, std::chrono::seconds(5)));
  std::string expected = "h: alone\n";
  for (int i = 0; i < 100; ++i) {
    writer->line("h", std::to_string(i));
    expected += "h: " + std::to_string(i) + "\n";
  }
  writer.reset();
  EXPECT_EQ(written(), expected);
}

}  // namespace
}  // namespace hxk
