#pragma once

// The records that cross the door and their JSON forms.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/log.hpp"
#include "core/base/options.hpp"
#include "core/service/json_read.hpp"
#include "core/service/site.hpp"
#include "core/ssh/keys.hpp"
#include "core/transfer/queue.hpp"

namespace olvex::api {

// The door speaks in the service's terms throughout.
using namespace olvex::service;

// Readers: the reason of a refusal names what was wrong, never a value.
[[nodiscard]] Read<transfer::Collision> read_collision(const Json& v);

// Writers of reply values (the reply writer sorts keys).
[[nodiscard]] Json entry_json(const Entry& e, const std::string& path);
[[nodiscard]] Json log_lines_json(const std::vector<LogLine>& lines);
[[nodiscard]] Json text_json(const std::string& text);
[[nodiscard]] Json generated_key_json(const keys::GeneratedKey& key);
[[nodiscard]] Json transfer_json(const transfer::TransferItem& item);
[[nodiscard]] Json transfers_json(const std::vector<transfer::TransferItem>& items);

}  // namespace olvex::api
