// The engine commands that reach the load balancer's configuration and
// statistics records for one filter (or for all, on the all-interfaces
// record).  Configuration and statistics replies are sized by their first
// word, which the length check of the command set has held to the copy.
#include <cerrno>
#include <cstring>

#include "pf_ioctl.h"
#include "pf_lb.h"

namespace lumo {

namespace {

constexpr size_t kConfigHead = 485;
constexpr size_t kConfigSize = 20073;
constexpr size_t kStat = 22141;

size_t SelfSize(const void* rec, size_t fixed) {
  uint32_t n;
  memcpy(&n, rec, sizeof n);
  return n > fixed ? n : fixed;
}

}  // namespace

bool pf_ioctl_is_lb_cmd(uint32_t cmd) {
  switch (cmd) {
    case DIOCGETLBCONFIG:
    case DIOCGETLBCONFIGSIZE:
    case DIOCGETLBSTAT:
    case DIOCGETLBSTATSIZE:
    case DIOCCLRLBSTAT:
      return true;
  }
  return false;
}

int pf_ioctl_lb(pfi_kif* kif, uint32_t cmd, void* addr) {
  pfi_kif* filter = kif == pfi_all ? nullptr : kif;
  switch (cmd) {
    case DIOCGETLBCONFIGSIZE:
      return pflb_lb_get_config_size(addr, kConfigSize, filter);
    case DIOCGETLBCONFIG:
      return pflb_lb_get_config(addr, SelfSize(addr, kConfigHead), filter);
    case DIOCGETLBSTATSIZE:
      return pflb_lb_get_stat_size(addr, kStat);
    case DIOCGETLBSTAT:
      return pflb_lb_get_stat(addr, SelfSize(addr, kStat));
    case DIOCCLRLBSTAT:
      return pflb_lb_clear_stat(addr, kStat);
  }
  return EINVAL;
}

}  // namespace lumo
