// pktfil_lab_ring: one end of libpktfiluser's producer and consumer rings,
// as the inspection daemon runs it, for the labs. The producer is the
// service's agent of the host at $HXK_ROOT and sends every packet it is
// told of on; the consumer attaches to the producer's segment. Both keep
// the segment's key and socket under DIR and run until SIGTERM; the
// library's lines go to standard output.
//
//   pktfil_lab_ring producer|consumer DIR
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pktfiluser/pktfiluser.h"
#include "pktfiluser/rings.h"

namespace {

void Print(uint32_t level, const char* text) {
  std::printf("%u %s%s", level, text, text[0] != '\0' && text[std::strlen(text) - 1] == '\n' ? "" : "\n");
  std::fflush(stdout);
}

void SendOn(void*, PktfilUserPktNotice* n) {
  if (SendPkt(n->key, n->action, n->code, n->packet) != 0) PktFree(n->packet, 1);
}

sigset_t StopSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  return s;
}

void* StopOnSignal(void*) {
  const sigset_t s = StopSignals();
  int sig = 0;
  sigwait(&s, &sig);
  stop_pelix_service();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc == 3 ? argv[1] : "";
  if (role != "producer" && role != "consumer") {
    std::fprintf(stderr, "usage: pktfil_lab_ring producer|consumer DIR\n");
    return 2;
  }
  const std::string dir = argv[2];
  if (dir.size() + sizeof "/libpktfiluser" > PKTFILUSER_PATH_LEN) {
    std::fprintf(stderr, "pktfil_lab_ring: %s is too long a folder\n", dir.c_str());
    return 2;
  }
  std::snprintf(shared_mem_path, sizeof shared_mem_path, "%s/", dir.c_str());
  std::snprintf(unixd_socket_path, sizeof unixd_socket_path, "%s/libpktfiluser", dir.c_str());
  // Blocked before any thread starts, so that only sigwait takes them.
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (role == "consumer") {
    if (InitPktfilUser(false, nullptr, Print, nullptr) != 0) return 1;
    std::printf("consumer attached\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
  }
  pthread_t waiter;
  if (pthread_create(&waiter, nullptr, StopOnSignal, nullptr) != 0) return 1;
  pthread_detach(waiter);
  const int status = InitPktfilUser(true, SendOn, Print, nullptr);
  std::printf("producer ended with %d\n", status);
  std::fflush(stdout);
  return status == 0 ? 0 : 1;
}
