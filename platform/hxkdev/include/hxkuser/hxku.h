/* User side of the platform's devices and hxklink sockets. Code calls these
 * only where it names a device or family 27; the descriptor they give is a
 * real one (select and poll work on it). */
#ifndef HXKUSER_HXKU_H
#define HXKUSER_HXKU_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "/dev/N" or "/dsfs/devices/char/hxkdriver/N"; -1 with errno on failure
 * (ENOENT when no such device). */
int hxku_open(const char* path, int flags);
/* The ioctl's result, or -1 with errno from the kernel status. */
int hxku_ioctl(int fd, unsigned long cmd, void* arg);
/* Events the device reports (HXK_POLL_IN, ...); clears pending wake-ups. */
int hxku_poll(int fd, uint32_t* events);
int hxku_close(int fd);
/* The raw kernel status of the calling thread's last ioctl or poll. */
uint32_t hxku_last_status(void);

/* Family 27 gives a stream socket whose connect goes to the named channel.
 * Family 40 (gricom) gives a stream socket whose connect to {family, port,
 * context} reaches the host's service at $HXK_ROOT/gricom/CONTEXT/PORT, and
 * a datagram socket that only shows the family exists. Other families pass
 * through to the system. */
int hxku_socket(int family, int type, int protocol);
int hxku_connect(int fd, const struct sockaddr* addr, socklen_t len);

/* A device whose areas are mapped answers this command with
 * hxk_CharDevMapUser: the area at `offset`, `length` bytes, its address in
 * `address`. */
#define HXKU_IOCTL_MAP 0x484d4150u
typedef struct HxkuMapRequest {
  uint64_t offset;
  uint64_t length;
  uint64_t address;
} HxkuMapRequest;
/* mmap for device descriptors (shared, read-write, at the shim's choice of
 * address), others passed to the system; MAP_FAILED with errno on failure.
 * A device's areas are its open's: hxku_close drops them, callers never. */
void* hxku_mmap(void* addr, size_t length, int prot, int flags, int fd, long offset);

/* Kernel status to errno; EINVAL when the status has no row. */
int hxku_status_to_errno(uint32_t status);

#ifdef __cplusplus
}
#endif

#endif
