/*
 * Makes a fresh random UUID string on each call; each thread keeps its own generator.
 */
#include "tools/web/call_id.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace vq_tools::web {

std::string new_call_id() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace vq_tools::web
