#pragma once
// The file services use the platform's Base64 (RFC 4648, strict decoding).
#include "infra/text/base64.h"

namespace vq_infra::text {

using vq_infra::text::base64_decode;
using vq_infra::text::base64_encode;

}  // namespace vq_infra::text
