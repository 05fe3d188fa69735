#pragma once

// JSON writers of the records that cross the door.

#include <nlohmann/json.hpp>

#include "core/base/trust_prompt.hpp"

namespace olvex::api {

// {"type": "hostKey", "algorithm", "sha256", "expected"} or
// {"type": "certificate", "sha256", "subject", "issuer", "reason", "notAfterUnix"}.
[[nodiscard]] nlohmann::json trust_json(const TrustPrompt& prompt);

}  // namespace olvex::api
