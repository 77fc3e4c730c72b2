// What the module answers, turned into the library's records. Each reader
// checks the reply holds everything its counts announce before it copies;
// on failure it returns -1 with errno (EBADMSG, ENOMEM) and leaves what it
// built for the caller's release.
#pragma once

#include <cstdint>
#include <cstring>

#include "gnl2mgmt/gnl2_mgmt.h"

namespace gnl2mgmt {

// What is left of a reply.
struct Reader {
  const uint8_t* p;
  uint32_t left;
  bool Has(uint64_t n) const { return left >= n; }
  void Take(void* to, uint32_t n) {
    std::memcpy(to, p, n);
    p += n;
    left -= n;
  }
};

struct TableKind {
  uint32_t command;
  uint32_t entrySize;
  uint32_t maxEntries;
};

// A u32 count and that many entries, into `holder`.
int ReadTable(const TableKind& kind, Reader r, GnrhxkList* holder);
// The header, hxknics, networks (without ports) and routing domain ids of
// one switch of a dump.
int ReadSwitch(Reader* r, Gnl2Switch* sw);
// Switches back to back until the reply or the list's room runs out.
int ReadSwitches(Reader r, GnrhxkList* list, uint32_t room);
int ReadNetworkWithPorts(Reader r, Gnl2Network* n);
int ReadHxknicWithGroups(Reader r, Gnl2Hxknic* h);
int ReadStats(Reader r, Gnl2Stats* s);

// The arrays a record holds; the record itself stays.
void ReleaseSwitchParts(Gnl2Switch* sw);
void ReleaseNetworkParts(Gnl2Network* n);

}  // namespace gnl2mgmt
