// An empty slot until the filters land.
#include "lumo_filters.h"

namespace lumo {

HXK_ReturnStatus LumoFiltersStart(bool) { return HXK_OK; }

void LumoFiltersStop() {}

}  // namespace lumo
