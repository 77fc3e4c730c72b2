// Peer processes of the tests, on the user shim:
//   hxkdev_testhost peer NAME STEP...   an hxklink peer; steps:
//       send HEX | sleep MS | recv N (prints the hex) | close
//   hxkdev_testhost open PATH N         opens a device N times, prints
//       "opened K status S" (S: the status of the first refusal, else 0) and
//       holds the opens until stdin ends
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hxkuser/hxku.h"

namespace {

int Peer(const char* name, char** steps, int n) {
  int fd = hxku_socket(27, SOCK_DGRAM, 0);
  uint8_t addr[110] = {};
  uint16_t family = 27;
  std::memcpy(addr, &family, 2);
  std::strncpy(reinterpret_cast<char*>(addr + 2), name, 107);
  if (fd < 0 || hxku_connect(fd, reinterpret_cast<sockaddr*>(addr), sizeof addr) != 0) {
    std::printf("connect failed\n");
    return 2;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  for (int i = 0; i < n; ++i) {
    std::string step = steps[i];
    if (step == "close") {
      ::close(fd);
      return 0;
    }
    if (i + 1 >= n) return 1;
    const char* arg = steps[++i];
    if (step == "send") {
      std::string bytes;
      for (size_t k = 0; arg[k] && arg[k + 1]; k += 2)
        bytes += static_cast<char>(std::strtoul(std::string(arg + k, 2).c_str(), nullptr, 16));
      if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 3;
    } else if (step == "sleep") {
      ::usleep(static_cast<useconds_t>(std::atoi(arg)) * 1000);
    } else if (step == "recv") {
      size_t want = std::strtoul(arg, nullptr, 10), got = 0;
      std::string out;
      while (got < want) {
        uint8_t b[4096];
        ssize_t r = ::read(fd, b, std::min(sizeof b, want - got));
        if (r <= 0) break;
        for (ssize_t k = 0; k < r; ++k) {
          char h[3];
          std::snprintf(h, sizeof h, "%02x", b[k]);
          out += h;
        }
        got += static_cast<size_t>(r);
      }
      std::printf("%s\n", out.empty() ? "eof" : out.c_str());
      std::fflush(stdout);
    }
  }
  // Hold the connection until told to go.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  ::close(fd);
  return 0;
}

int Open(const char* path, int n) {
  int opened = 0;
  uint32_t status = 0;
  for (int i = 0; i < n; ++i) {
    if (hxku_open(path, 0) < 0) {
      status = hxku_last_status();
      break;
    }
    ++opened;
  }
  std::printf("opened %d status %u\n", opened, status);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "peer") == 0) return Peer(argv[2], argv + 3, argc - 3);
  if (argc == 4 && std::strcmp(argv[1], "open") == 0) return Open(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: hxkdev_testhost peer NAME STEP... | open PATH N\n");
  return 1;
}
