// The walk of the snapshot: switches, their properties, ports and theirs.
#include <cstdlib>
#include <cstring>

#include "dump_text.h"
#include "gns/gns_public.h"
#include "switchmgmt/switchdump.h"

using namespace switchdump;

namespace {

// Switches from this version on keep mirror entities in their long form.
constexpr uint32_t kBigEntityVersion = 100;

// An active port gets an empty suffix, so its line shows the bare id. A kind outside the list is
// still printed, marked as unknown.
const char* KindSuffix(uint32_t kind) {
  switch (kind) {
    case MARROWPORT_TYPE_INVALID:
      return " (INVALID)";
    case MARROWPORT_TYPE_ACTIVE:
      return "";
    case MARROWPORT_TYPE_SHADOW:
      return " (SHADOW)";
    case MARROWPORT_TYPE_ZOMBIE:
      return " (ZOMBIE)";
    case MARROWPORT_TYPE_LOCALCACHE:
      return "(LOCAL CACHE)";
    default:
      return " (UNKNOWN)";
  }
}

// Serves global, host and port properties alike; the context pointer is the DumpContext handed to
// the walk. Returning 0 lets the walk go on to the next property.
int OneProperty(MarrowData* d, void* context) {
  uint32_t len = 0;
  const auto* v = static_cast<const uint8_t*>(MarrowData_Data(d, &len));
  FormatProperty(static_cast<DumpContext*>(context), MarrowData_Name(d), v, len, MarrowData_PropType(d));
  return 0;
}

int OnePort(MarrowPort* port, void* context) {
  auto* c = static_cast<DumpContext*>(context);
  DumpAppend(c, "\tport %s%s:\n", MARROW_PortId(port), KindSuffix(MARROW_PortType(port)));
  MarrowState_PortDataForEach(port, OneProperty, c);
  return 0;
}

// With a filter, switches whose id differs are passed over with 0, and the match returns 1 to end
// the walk. Without one, each switch returns 0.
int OneSwitch(MarrowSwitch* sw, void* context) {
  auto* c = static_cast<DumpContext*>(context);
  const char* id = MARROW_SwitchId(sw);
  if (c->filter != nullptr && std::strcmp(c->filter, id) != 0) return 0;
  DumpAppend(c, "switch %s (%s)\n", id, MARROW_ClassName(sw));
  DumpAppend(c, "\tmax ports: %d\n", int(MARROW_GetMaxPorts(sw)));
  DumpAppend(c, "\tglobal properties:\n");
  // Must be set before the property walks, since FormatProperty gets the context but not the
  // switch. It is set anew for each switch dumped: version 100 gives true, 99 false.
  c->bigEntities = MARROW_Version(sw) >= kBigEntityVersion;
  MarrowState_GlobalPropForEach(sw, OneProperty, c);
  DumpAppend(c, "\thost properties:\n");
  MarrowState_HostPropForEach(sw, OneProperty, c);
  MarrowState_PortForEach(sw, OnePort, c);
  // The one switch asked for is done.
  return c->filter != nullptr;
}

}  // namespace

extern "C" {

// After LibraryInit (101), as the libraries have always run them.
__attribute__((constructor(102))) void SharedObjectInit(void) { SortFormatters(); }

// On HXK_OK the caller owns *text and gives it back through NetMarrow_FreeMemory; on a later
// failure *text stays null. If no switch matches, the result is an empty string, not an error.
HXK_ReturnStatus NetMarrow_Dump(const char* alias, char** text) {
  if (text == nullptr) return HXK_BAD_PARAM;
  *text = nullptr;
  DumpContext c;
  c.text = static_cast<char*>(std::malloc(kInitialCapacity));
  if (c.text == nullptr) return HXK_NO_MEMORY;
  c.capacity = kInitialCapacity;
  // Growth copies length + 1 bytes, so the terminator must be there before the first append.
  c.text[0] = '\0';
  char id[64];
  if (alias != nullptr) {
    HXK_ReturnStatus st = MarrowAliasToSwitchId(alias, id);
    if (st != HXK_OK) {
      std::free(c.text);
      return st;
    }
    // The filter points into the local id, which therefore has to live until the walk has ended.
    c.filter = id;
  }
  // Appends may replace the buffer, so c.text is handed to the caller only after the walk.
  MarrowState_SwitchForEach(OneSwitch, &c);
  *text = c.text;
  return HXK_OK;
}

void NetMarrow_FreeMemory(void* text) { std::free(text); }

}  // extern "C"
