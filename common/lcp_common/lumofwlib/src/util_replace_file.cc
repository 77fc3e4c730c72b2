// Replacing a configuration file: the old content is copied to ".old", the
// new one is written to a fresh ".tmp" (never through a link planted there),
// synced and renamed over the file, so a crash leaves the old or the new
// file whole.
#define LUMOFW_UNIT "LumoFWUtil"
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lumofw/host_util.h"
#include "lumofw/log.h"

namespace {

using LumoFirewall::kLogUtil;
using LumoFirewall::kLogWarning;

constexpr mode_t kPrivateMode = 0600;

bool CopyStream(FILE* from, FILE* to) {
  char chunk[4096];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof chunk, from)) > 0) {
    if (fwrite(chunk, 1, n, to) != n) return false;
  }
  return ferror(from) == 0;
}

// Opens `name` for writing as a new private file; a link at that name is
// never followed.
FILE* OpenPrivate(const std::string& name, int extraFlags) {
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extraFlags, kPrivateMode);
  if (fd < 0) return nullptr;
  fchmod(fd, kPrivateMode);
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) close(fd);
  return file;
}

void BackUp(const char* path, const std::string& oldName) {
  FILE* current = fopen(path, "rbe");
  if (current == nullptr) {
    LUMOFW_LOG(kLogWarning, "failed to open config file %s\n", path);
    return;
  }
  FILE* backup = OpenPrivate(oldName, O_TRUNC);
  if (backup == nullptr) {
    LUMOFW_LOG(kLogWarning, "failed to open old file %s\n", oldName.c_str());
    fclose(current);
    return;
  }
  const bool copied = CopyStream(current, backup);
  const bool closed = fclose(backup) == 0;
  fclose(current);
  if (!copied || !closed) {
    LUMOFW_LOG(kLogWarning, "failed to copy config file %s to %s\n", path, oldName.c_str());
    return;
  }
  LUMOFW_DEBUG(kLogUtil, 0, "copied config file %s to %s\n", path, oldName.c_str());
}

// Flushes and syncs the temporary file; true when all of it is on disk.
bool Finish(FILE* tmp) {
  const bool flushed = fflush(tmp) == 0 && fsync(fileno(tmp)) == 0;
  return fclose(tmp) == 0 && flushed;
}

}  // namespace

extern "C" UtilStatus_t FwReplaceFile(const char* path, void* ctx, UtilStatus_t (*writer)(void* ctx, void* stream)) {
  if (path == nullptr || writer == nullptr) return 0;
  const std::string oldName = std::string(path) + ".old";
  const std::string tmpName = std::string(path) + ".tmp";
  BackUp(path, oldName);

  // Whatever sits at ".tmp" (a stale copy or a planted link) goes; the link
  // itself is removed, never its target.
  if (unlink(tmpName.c_str()) != 0 && errno != ENOENT) {
    LUMOFW_LOG(kLogWarning, "failed to open temporary file %s\n", tmpName.c_str());
    return 0;
  }
  FILE* tmp = OpenPrivate(tmpName, O_EXCL);
  if (tmp == nullptr) {
    LUMOFW_LOG(kLogWarning, "failed to open temporary file %s\n", tmpName.c_str());
    return 0;
  }
  const UtilStatus_t result = writer(ctx, tmp);
  if (result != 1) {
    LUMOFW_LOG(kLogWarning, "failed to write temporary file %s\n", tmpName.c_str());
    fclose(tmp);
    return 0;
  }
  // The file keeps its own permissions across the rename.
  struct stat current;
  if (stat(path, &current) == 0) fchmod(fileno(tmp), current.st_mode & 07777);
  if (!Finish(tmp)) {
    LUMOFW_LOG(kLogWarning, "failed to write temporary file %s\n", tmpName.c_str());
    return 0;
  }
  LUMOFW_DEBUG(kLogUtil, 0, "wrote temporary file %s\n", tmpName.c_str());
  if (rename(tmpName.c_str(), path) != 0) {
    LUMOFW_LOG(kLogWarning, "failed to open config file %s\n", path);
    return 0;
  }
  LUMOFW_DEBUG(kLogUtil, 0, "wrote config file %s\n", path);
  return result;
}
