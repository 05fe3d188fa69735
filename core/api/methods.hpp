#pragma once

#include <functional>
#include <string_view>

#include "core/api/api.hpp"

namespace olvex::api {

using Method = std::function<ApiResult<Json>(const Request&)>;

// The handler of a method name (exact, case-sensitive), or null for an unknown method.
[[nodiscard]] const Method* find_method(std::string_view name);

// Methods that wait on a core's runtime, or may end one: they must never run on a runtime thread,
// where they would wait on themselves.
[[nodiscard]] bool blocks_on_runtime(std::string_view name);

}  // namespace olvex::api
