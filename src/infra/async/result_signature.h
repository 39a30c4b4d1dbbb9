#pragma once
// The completion signature of an operation that hands back an `R` (nothing
// for void) or the exception that stopped it.
#include <exception>

namespace vq_infra::detail {

template <class R>
struct ResultSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct ResultSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace vq_infra::detail
