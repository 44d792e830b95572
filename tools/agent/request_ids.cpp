#include "tools/agent/request_ids.h"

#include "core/base64url.h"
#include "core/identity.h"

namespace quillory {

namespace {

// Not in the Base64URL alphabet of the run's part.
constexpr char kSeparator = '.';

}  // namespace

RequestIds::RequestIds() : run_(Base64URL::encode(Identity::randomBytes(kRunBytes))) {}

RequestId RequestIds::next() { return run_ + kSeparator + std::to_string(++last_); }

}  // namespace quillory
