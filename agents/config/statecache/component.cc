/*
 * Maps a component type to the name of its enumerator; a value without a case yields the fixed
 * UNKNOWN text, so a new type needs one here.
 */
#include "agents/config/statecache/component.h"

namespace CfgAgent {

std::string CompTypeToString(uint32_t type) {
  switch (type) {
    case CONFIGCACHE: return "CONFIGCACHE";
    case L2CACHE: return "L2CACHE";
    case L3CACHE: return "L3CACHE";
    case DFW: return "DFW";
    case CONFIGAPP: return "CONFIGAPP";
    case L2APP: return "L2APP";
    case SIAPP: return "SIAPP";
    case LB: return "LB";
    case IDS: return "IDS";
    default: return "UNKNOWN (Put more into CompTypeToString)";
  }
}

}  // namespace CfgAgent
