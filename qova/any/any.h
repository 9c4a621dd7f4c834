// Any: wraps one Variant and converts it to numbers. CFloat64/CFloat/CInt raise qova::Error.
#ifndef QOVA_ANY_ANY_H_
#define QOVA_ANY_ANY_H_

#include <cstdint>
#include <utility>

#include "qova/any/variant.h"

namespace qova::any {

class Any {
 public:
  explicit Any(Variant value) : value_(std::move(value)) {}
  const Variant& value() const { return value_; }

  double CFloat64() const;
  double CFloat() const { return CFloat64(); }
  std::int64_t CInt() const;

 private:
  Variant value_;
};

}  // namespace qova::any

#endif  // QOVA_ANY_ANY_H_
