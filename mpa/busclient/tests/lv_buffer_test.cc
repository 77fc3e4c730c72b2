// Frames filled from and drained to a real non-blocking socket pair, bit by
// bit.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "mpa/busclient/lv_buffer.h"

namespace OznMpa {
namespace {

// Drives the two buffer classes over a connected AF_UNIX stream pair, so partial reads and writes
// go through real sockets. The fixture wraps one end in the library's Socket, non-blocking so that
// a Fill with nothing to read returns 0 instead of hanging, and keeps the other as a bare
// descriptor for the peer. A frame is a 4-byte big-endian length followed by its value. A test
// that closes the peer itself must set peer_ to -1, or TearDown closes that number again.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours_ = std::make_unique<Socket>(fds[0]);
    ours_->SetNonBlocking();
    peer_ = fds[1];
  }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
  }
  void PeerSends(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  std::string PeerReads() {
    char buffer[256];
    // The peer's end still blocks, so call this only after something was drained. One read takes
    // at most 256 bytes, and end of stream or an error gives an empty string.
    const ssize_t n = ::read(peer_, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, n) : std::string();
  }

  std::unique_ptr<Socket> ours_;
  int peer_ = -1;
};

TEST_F(SocketPair, FrameArrivingByteByByte) {
  const std::vector<uint8_t> frame = {0, 0, 0, 3, 'a', 'b', 'c'};
  LVBuffer buffer;
  for (size_t i = 0; i < frame.size(); ++i) {
    EXPECT_FALSE(buffer.IsFillComplete());
    EXPECT_EQ(buffer.Fill(*ours_), 0u) << "nothing has arrived";
    PeerSends({frame[i]});
    EXPECT_EQ(buffer.Fill(*ours_), 1u) << i;
  }
  ASSERT_TRUE(buffer.IsFillComplete());
  EXPECT_EQ(buffer.MaxLength(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.GetVBuffer()), 3), "abc");
  // Complete: the next frame's bytes stay in the socket.
  PeerSends({0, 0, 0, 0});
  EXPECT_EQ(buffer.Fill(*ours_), 0u);

  LVBuffer next;
  EXPECT_EQ(next.Fill(*ours_), 4u);  // a frame of length 0 completes at once
  EXPECT_TRUE(next.IsFillComplete());
  EXPECT_EQ(next.MaxLength(), 0u);
}

TEST_F(SocketPair, PeerClosingMidFrameKeepsWhatArrived) {
  PeerSends({0, 0, 0, 9, 'x', 'y'});
  LVBuffer buffer;
  EXPECT_EQ(buffer.Fill(*ours_), 6u);
  ::close(peer_);
  peer_ = -1;
  EXPECT_THROW(buffer.Fill(*ours_), SocketShutdown);
  // Length() counts the prefix too: 4 length bytes and 2 of the 9 value bytes make 6.
  EXPECT_EQ(buffer.Length(), 6u);
  EXPECT_FALSE(buffer.IsFillComplete());
}

TEST_F(SocketPair, LengthOverTheLimitIsRefusedBeforeAllocating) {
  PeerSends({0x7f, 0xff, 0xff, 0xff});
  LVBuffer buffer;
  EXPECT_THROW(buffer.Fill(*ours_), std::length_error);
  // A null value buffer shows that the length was rejected before any memory was taken for it.
  EXPECT_EQ(buffer.GetVBuffer(), nullptr);
}

// Takes at most `limit` bytes per send, as a full socket would.
class NarrowSocket : public Socket {
 public:
  NarrowSocket(int descriptor, size_t limit) : Socket(descriptor), limit_(limit) {}
  size_t SendAll(const uint8_t* data, size_t length) override {
    return Socket::SendAll(data, std::min(length, limit_));
  }
  size_t limit_;
};

TEST_F(SocketPair, DrainContinuesWhereTheSocketStopped) {
  LVBuffer buffer;
  const std::string value = "0123456789";
  // The count includes the prefix: 4 + 10 = 14. Until that frame is drained, a second write is
  // turned away.
  EXPECT_EQ(buffer.Write(reinterpret_cast<const uint8_t*>(value.data()), value.size()), 14u);
  EXPECT_EQ(buffer.Write(reinterpret_cast<const uint8_t*>(value.data()), value.size()),
            LVBuffer::kNotAccepting);
  // Duplicating the descriptor lets narrow be closed without closing the one ours_ holds.
  NarrowSocket narrow(::dup(ours_->GetDescriptor()), 3);
  std::string sent;
  EXPECT_EQ(buffer.Drain(narrow), 3u);  // the value waits for the whole length
  sent += PeerReads();
  EXPECT_EQ(buffer.Drain(narrow), 4u);  // the last length byte, then 3 of the value
  sent += PeerReads();
  // After 3 and 4 bytes, 7 of the 14 are left, which go out as 3, 3 and 1.
  while (buffer.GetDrainFlag()) {
    EXPECT_GT(buffer.Drain(narrow), 0u);
    sent += PeerReads();
  }
  EXPECT_FALSE(buffer.GetFillFlag());
  EXPECT_EQ(sent, std::string("\0\0\0\x0a", 4) + value);
  EXPECT_EQ(buffer.Drain(narrow), 0u);
  narrow.Close();
}

TEST(MessageBuffer, WritesWhatFitsAndDrainsACount) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Socket socket(fds[0]);
  MessageBuffer buffer(8);
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Of the 10 bytes offered, the 8 that fit are taken. Draining 3 leaves 5, and the first byte is
  // then 4.
  EXPECT_EQ(buffer.Write(ten, sizeof ten), 8u);
  EXPECT_TRUE(buffer.IsFull());
  EXPECT_EQ(buffer.Remain(), 0u);
  EXPECT_EQ(buffer.Drain(socket, 3), 3u);
  EXPECT_EQ(buffer.Length(), 5u);
  EXPECT_EQ(buffer.GetBuffer()[0], 4);
  // The drain does not make room for writing: 5 of 8 bytes are held, yet a further write takes
  // none.
  EXPECT_EQ(buffer.Write(ten, 1), 0u);
  ::close(fds[1]);
}

}  // namespace
}  // namespace OznMpa
