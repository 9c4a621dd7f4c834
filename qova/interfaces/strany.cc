/*
 * Defines the interface's virtual destructor out of line, in one place.
 */
#include "qova/interfaces/strany.h"

namespace qova::interfaces {

MapStrAny::~MapStrAny() = default;

}  // namespace qova::interfaces
