// The library's one way to fail: -1 with errno.
#pragma once

#include <cerrno>

namespace gnl2mgmt {

inline int Fail(int error) {
  errno = error;
  return -1;
}

}  // namespace gnl2mgmt
