// The distributed-switch configuration path.
#include "ipfix_int.h"

namespace ozn::ipfix {

HXK_ReturnStatus GnsInit() { return HXK_OK; }
void GnsCleanup() {}

}  // namespace ozn::ipfix
