#pragma once
// Asio's channel traits with a list for the buffered values: the default
// deque holds a block of half a kilobyte from the start, in every channel for
// as long as it lasts, although most channels here buffer a value or two.
#include <boost/asio/experimental/channel_traits.hpp>

#include <list>

namespace vq_infra::async {

template <typename... Signatures>
struct ListBufferTraits : boost::asio::experimental::channel_traits<Signatures...> {
  template <typename... Others>
  struct rebind {
    using other = ListBufferTraits<Others...>;
  };
  template <typename Element>
  struct container {
    using type = std::list<Element>;
  };
};

}  // namespace vq_infra::async
