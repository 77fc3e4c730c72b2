/*
 * Creates a folder path one component at a time, accepting parts that already exist, then checks
 * the result with stat.
 */
#include "agents/config/common/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Common {

bool MakeFolder(const std::string& path, unsigned mode) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    bool leaf = at == path.size();
    if (::mkdir(part.c_str(), leaf ? mode : 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The umask can strip bits from the mode given to mkdir, so even a new leaf may need this.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode) ::chmod(path.c_str(), mode);
  return true;
}

}  // namespace Common
