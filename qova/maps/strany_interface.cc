/*
 * Gives the interface its one out-of-line member, the virtual destructor.
 */
#include "qova/maps/strany_interface.h"

namespace qova::interfaces {

MapStrAny::~MapStrAny() = default;

}  // namespace qova::interfaces
