/* The outside health agent of the hand-over lab: loads the health client
 * library, runs its client on a thread of its own and sends numbered
 * reports on the commands it reads from stdin, one a line:
 *   stream <ms>  send report 1, 2, ... every <ms> until the next command
 *   halt         stop sending; prints "SENT <last number>"
 *   quit         destroy the client and exit 0
 * It prints "READY" once the library's three calls are found. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

typedef void (*CreateFn)(void);
typedef void (*SendFn)(const char*, int, const char*, const char*);
typedef void (*DestroyFn)(void);

static CreateFn create_client;

static void* RunClient(void* unused) {
  (void)unused;
  create_client();
  return NULL;
}

/* A report whose object id's low word is `number`:
 *   0x0a 0x09            oid, 9 bytes
 *     0x11 <8 bytes LE>  right (fixed64) */
enum { kOidTag = 0x0a, kOidLength = 9, kRightTag = 0x11, kReportSize = 11 };

static void Report(uint64_t number, char out[kReportSize]) {
  out[0] = (char)kOidTag;
  out[1] = (char)kOidLength;
  out[2] = (char)kRightTag;
  for (int i = 0; i < 8; ++i) out[3 + i] = (char)((number >> (8 * i)) & 0xff);
}

/* The next command line, or 0 when none came within `ms` (-1: wait). */
static int NextCommand(char* line, size_t size, long ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(0, &readable);
  struct timeval wait = {ms / 1000, (ms % 1000) * 1000};
  if (select(1, &readable, NULL, NULL, ms < 0 ? NULL : &wait) <= 0) return 0;
  return fgets(line, (int)size, stdin) != NULL ? 1 : -1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <health client library>\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  create_client = (CreateFn)dlsym(library, "createOZNShaClient");
  SendFn send_report = (SendFn)dlsym(library, "sendOZNShaMessage");
  DestroyFn destroy_client = (DestroyFn)dlsym(library, "destroyOZNShaClient");
  if (!create_client || !send_report || !destroy_client) {
    fprintf(stderr, "missing call: %s\n", dlerror());
    return 1;
  }
  pthread_t client;
  if (pthread_create(&client, NULL, RunClient, NULL) != 0) return 1;
  printf("READY\n");
  fflush(stdout);

  uint64_t sent = 0;
  long interval = -1;
  char line[64];
  for (;;) {
    const int got = NextCommand(line, sizeof line, interval);
    if (got < 0 || (got > 0 && strncmp(line, "quit", 4) == 0)) break;
    if (got > 0 && strncmp(line, "stream ", 7) == 0) {
      sscanf(line + 7, "%ld", &interval);
    } else if (got > 0 && strncmp(line, "halt", 4) == 0) {
      interval = -1;
      printf("SENT %llu\n", (unsigned long long)sent);
      fflush(stdout);
    } else if (got == 0 && interval >= 0) {
      char report[kReportSize];
      Report(++sent, report);
      send_report(report, kReportSize, "ShaReportMsg", "");
    }
  }
  destroy_client();
  /* The provider's thread ends with the process: destroy stops it. */
  pthread_join(client, NULL);
  printf("STOPPED\n");
  fflush(stdout);
  return 0;
}
