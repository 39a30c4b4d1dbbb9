#pragma once
// Call ids the web tools make for their own results: a random version-4 UUID
// in its usual hyphenated form (the executor replaces it with the real one).
#include <string>

namespace vq_tools::web {

std::string new_call_id();

}  // namespace vq_tools::web
