#include "gnl2_table.h"

#include <cerrno>

namespace gnl2mgmt {

int Ask(uint32_t command, const Request& q, Buffer* buf, uint32_t size, Reader* r) {
  *buf = NewBuffer(size);
  if (!*buf) return Fail(ENOMEM);
  uint32_t len = size;
  if (SendRecord(command, q, buf->get(), &len) != 0) return -1;
  *r = Reader{buf->get(), len};
  return 0;
}

int GetTable(const TableKind& kind, const Request& q, GnrhxkList** out) {
  *out = nullptr;
  Buffer buf(nullptr, std::free);
  Reader r{};
  if (Ask(kind.command, q, &buf, 4 + kind.maxEntries * kind.entrySize, &r) != 0) return -1;
  auto* holder = static_cast<GnrhxkList*>(std::calloc(1, sizeof(GnrhxkList)));
  if (holder == nullptr) return Fail(ENOMEM);
  if (ReadTable(kind, r, holder) != 0) {
    const int error = errno;
    ReleaseTable(holder);
    return Fail(error);
  }
  *out = holder;
  return 0;
}

void ReleaseTable(GnrhxkList* table) {
  if (table == nullptr) return;
  std::free(table->entries);
  std::free(table);
}

}  // namespace gnl2mgmt
