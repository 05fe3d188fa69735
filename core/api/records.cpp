/*
 * Turns directory entries, log lines, generated keys and transfers into JSON values, and reads a
 * collision choice from one. The writers build their result from their arguments alone and share
 * no state. Lists start as Json::array(), so an empty input gives [] and not null. transfers_json
 * builds its elements with transfer_json, so a single transfer and a listed one have the same
 * form.
 */
#include "core/api/records.hpp"

#include <set>
#include <vector>

namespace olvex::api {

Read<transfer::Collision> read_collision(const Json& v) {
    return read_enum<transfer::Collision>(v, transfer::collision_names, "enum Collision");
}

// The caller supplies the path because an Entry carries none.
Json entry_json(const Entry& e, const std::string& path) {
    return Json{{"name", e.name},
                {"path", path},
                {"kind", entry_kind_name(e.kind)},
                {"size", or_null(e.size)},
                {"modifiedUnix", or_null(e.modified)},
                {"permissions", or_null(e.permissions)}};
}

Json log_lines_json(const std::vector<LogLine>& lines) {
    Json out = Json::array();
    for (const auto& l : lines)
        out.push_back(Json{{"tsMs", l.ts_ms}, {"direction", log_direction_name(l.direction)}, {"text", l.text}});
    return out;
}

// Parentheses matter here: braces would pick the list constructor and wrap the text in an array.
Json text_json(const std::string& text) { return Json(text); }

Json generated_key_json(const keys::GeneratedKey& key) {
    return Json{{"privateOpenssh", key.private_openssh},
                {"publicOpenssh", key.public_openssh},
                {"fingerprint", key.fingerprint}};
}

Json transfer_json(const transfer::TransferItem& item) {
    Json state{{"type", item.state.type_name()}};
    // Only a failed transfer has a code and a message; in other states the two keys are absent,
    // not null.
    if (item.state.kind == transfer::TransferState::Kind::Failed) {
        state["code"] = item.state.code;
        state["message"] = item.state.message;
    }
    return Json{{"id", item.id},
                {"siteId", item.site_id},
                {"direction", transfer::direction_name(item.direction)},
                {"remote", item.remote},
                {"local", item.local},
                {"name", item.name},
                {"isFolder", item.is_folder},
                {"totalBytes", or_null(item.total_bytes)},
                {"doneBytes", item.done_bytes},
                {"bytesPerSecond", item.bytes_per_second},
                {"state", std::move(state)},
                {"parentId", or_null(item.parent_id)}};
}

Json transfers_json(const std::vector<transfer::TransferItem>& items) {
    Json out = Json::array();
    for (const auto& i : items) out.push_back(transfer_json(i));
    return out;
}

}  // namespace olvex::api
