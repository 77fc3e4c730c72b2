// A ring device tried from the shell: "file info" and "file rings" print
// its state; "file bounce" and "file bounceAndWork [rounds]" send every
// received packet straight back, the latter after working on its first bytes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "pktfil/kerlan_shm.h"

KerlanShmRing shmDev;
int loopMax = 0;
time_t startTime = 0;

namespace {

using Step = int (*)(KerlanShmFragList*);

int bounce(KerlanShmFragList* list) {
  if (list->count > 1) {
    int total = 0;
    for (int i = 0; i < list->count; ++i) {
      std::printf("sg[%d] = %d\n", i, list->frags[i].length);
      total += list->frags[i].length;
    }
    std::printf("pkt: len = %d\n", total);
  }
  return kerlan_shm_sendpkt(&shmDev, list);
}

// Work of `loopMax` rounds on a private copy of the first fragment.
int bounceAndWork(KerlanShmFragList* list) {
  if (list->count >= 1 && list->frags[0].length >= 2) {
    // A length field reaches past its page; the copy stays inside it.
    const uint16_t len = std::min<uint16_t>(list->frags[0].length, KERLAN_SHM_PAGE_SIZE);
    std::vector<int8_t> copy(len);
    std::memcpy(copy.data(), kerlan_shm_idx2ptr(&shmDev, list->frags[0].page), len);
    int8_t a = copy[0], b = copy[1];
    for (int i = 0; i < loopMax; ++i) {
      a = int8_t(a + b);
      b = int8_t(b + a);
    }
    copy[0] = a;
  }
  return kerlan_shm_sendpkt(&shmDev, list);
}

[[noreturn]] void work(Step step) {
  startTime = std::time(nullptr);
  for (;;) {
    KerlanShmFragList list{};
    while (kerlan_shm_recvpkt(&shmDev, &list) == -11) kerlan_shm_waitrx(&shmDev);
    const int rc = step(&list);
    if (rc != 0) std::printf("Sending failed: %d\n", rc);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s file cmd [args]\n", argv[0]);
    return 1;
  }
  if (kerlan_shm_open(argv[1], &shmDev, nullptr, nullptr) < 0) {
    std::fprintf(stderr, "failed to open shared memory\n");
    return 1;
  }
  std::printf("argc = %d\n", argc);
  if (argc > 3) {
    loopMax = std::atoi(argv[3]);
    std::printf("Setting loopMax to %d\n", loopMax);
  }
  const std::string cmd = argv[2];
  if (cmd == "info") kerlan_shm_info(&shmDev);
  else if (cmd == "rings") kerlan_shm_printrings(&shmDev);
  else if (cmd == "bounceAndWork") work(bounceAndWork);
  else if (cmd == "bounce") work(bounce);
  else {
    std::fprintf(stderr, "invalid command\n");
    return 2;
  }
  std::fflush(stdout);
  return 0;
}
