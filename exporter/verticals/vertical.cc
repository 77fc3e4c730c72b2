#include "exporter/verticals/vertical.h"

namespace ozn::exporter {

Vertical::~Vertical() = default;

}  // namespace ozn::exporter
