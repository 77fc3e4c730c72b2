// A ring device opened and its areas found: the bridge hands both out
// already mapped, the platform device's are mapped through its descriptor.
// Either way the areas are the device's: they go when the descriptor is
// closed, and are never unmapped here.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hxkuser/hxku.h"
#include "shm_ring.h"

using namespace pktfil;

namespace {

void* Map(int fd, size_t length, off_t offset) {
  void* p = hxku_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, long(offset));
  if (p != MAP_FAILED) return p;
  std::perror("mmap");
  return nullptr;
}

// The bridge's areas; false (descriptor closed) when it gives none.
bool BridgeAreasOf(int fd, uint8_t** ctl, uint8_t** data) {
  BridgeAreas a{};
  if (hxku_ioctl(fd, kBridgeAreas, &a) != 0 || a.control == 0 || a.data == 0) return false;
  std::printf("Calling pktfilUser IOctl ctl pt %p\n", reinterpret_cast<void*>(a.control));
  std::printf("Calling pktfilUser IOctl data pt %p\n", reinterpret_cast<void*>(a.data));
  *ctl = reinterpret_cast<uint8_t*>(a.control);
  *data = reinterpret_cast<uint8_t*>(a.data);
  return true;
}

// On failure what was mapped goes with the descriptor's close.
bool MappedAreas(int fd, uint8_t** ctl, uint8_t** data, void** mapping) {
  void* d = kerlan_shm_mapData(fd);
  if (d == nullptr) return false;
  void* c = kerlan_shm_mapCtl(fd);
  if (c == nullptr) return false;
  *data = static_cast<uint8_t*>(d);
  *ctl = static_cast<uint8_t*>(c);
  *mapping = c;
  return true;
}

}  // namespace

uint32_t pktfil::TakeWake(KerlanShmRing* ring) {
  uint32_t events = 0;
  return hxku_poll(ring->fd, &events) == 0 ? events : 0;
}

extern "C" {

void* kerlan_shm_mapData(int fd) { return Map(fd, kShmDataSize, 0); }
void* kerlan_shm_mapCtl(int fd) { return Map(fd, kShmCtlSize, off_t(kShmDataSize)); }

int kerlan_shm_open(const char* path, KerlanShmRing* ring, int* formatOut, int* connectOut) {
  if (path == nullptr || ring == nullptr) return -1;
  *ring = KerlanShmRing{};
  ring->fd = -1;
  ring->bridge = std::strstr(path, kBridgeName) != nullptr;
  const int fd = hxku_open(path, O_RDWR);
  if (fd < 0) {
    std::fprintf(stderr, "Failed to open %s\n", path);
    std::perror("open");
    return -1;
  }
  std::printf("Successfully opened %s\n", path);
  bool format8 = true, connectable = true;
  if (!ring->bridge) {
    const int format = hxku_ioctl(fd, kShmFormat, nullptr);
    if (format < 0) std::fprintf(stderr, "Failed ioctl ret=%d errno=%s\n", format, std::strerror(errno));
    format8 = format >= 0;
    connectable = format == 0;
  }
  if (formatOut) *formatOut = format8 ? 1 : 0;
  if (connectOut) *connectOut = connectable ? 1 : 0;
  uint8_t *ctl = nullptr, *data = nullptr;
  void* mapping = nullptr;
  if (!(ring->bridge ? BridgeAreasOf(fd, &ctl, &data) : MappedAreas(fd, &ctl, &data, &mapping))) {
    hxku_close(fd);
    return -1;
  }
  ring->fd = fd;
  ring->ctlMapping = mapping;
  BindRing(ring, ctl, data, ring->bridge ? kBridgeDataPages : kShmDataPages, format8);
  if (!format8) RefillPages(ring);
  return fd;
}

void kerlan_shm_close(KerlanShmRing* ring) {
  if (ring == nullptr || ring->fd < 0) return;
  hxku_close(ring->fd);
  ring->fd = -1;
  ring->dataBase = nullptr;
  ring->ctlBase = nullptr;
  ring->ctlMapping = nullptr;
}

void kerlan_shm_waitrx(KerlanShmRing* ring) {
  pollfd p{ring->fd, POLLIN | POLLERR, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  TakeWake(ring);
}

int kerlan_shm_notify_tx(KerlanShmRing* ring) {
  return hxku_ioctl(ring->fd, ring->bridge ? kBridgeDoorbell : kShmDoorbell, nullptr);
}

int kerlan_shm_connect(KerlanShmRing* ring, uint64_t registrationId, uint32_t gricomId) {
  ConnectRequest q{registrationId, gricomId, 0};
  const int rc = hxku_ioctl(ring->fd, ring->bridge ? kBridgeConnect : kShmConnect, &q);
  if (rc == 0) RefillPages(ring);
  return rc;
}

}  // extern "C"
