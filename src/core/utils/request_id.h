#pragma once
// The id of one model call in the request log and the prompt records.
#include <string>

namespace vq_core::utils {

// Seconds since the Unix epoch (shortest float text), "_", the operating
// system's thread id, "_", a per-process sequence number, for example
// 1776412345.1234567_18236_42. The sequence number keeps two calls started on
// one thread within the same clock reading apart.
std::string generate_request_id();

}  // namespace vq_core::utils
