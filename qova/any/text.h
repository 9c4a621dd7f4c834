// DefaultText: the default text of any Variant (the "%v" form). Never fails.
#ifndef QOVA_ANY_TEXT_H_
#define QOVA_ANY_TEXT_H_

#include <string>

#include "qova/any/variant.h"

namespace qova::any {

std::string DefaultText(const Variant& v);

}  // namespace qova::any

#endif  // QOVA_ANY_TEXT_H_
