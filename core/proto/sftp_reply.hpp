#pragma once

// Reading SFTP replies into results and errors: the STATUS mapping and the reply checks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/options.hpp"
#include "core/proto/sftp.hpp"

namespace olvex::sftp {

// One routed reply: its packet type and everything after the request id (for VERSION: after the
// type byte).
struct Reply {
    std::uint8_t type = 0;
    proto::Bytes payload;
};

// One entry of a NAME reply.
struct Name {
    std::string filename;
    proto::Attrs attrs;
    // The type that the long name shows, when it is in the "ls -l" form (see `longname_kind`).
    std::optional<EntryKind> shown_kind = std::nullopt;
    friend bool operator==(const Name&, const Name&) = default;
};

namespace status {
inline constexpr std::uint32_t ok = 0;
inline constexpr std::uint32_t eof = 1;
inline constexpr std::uint32_t no_such_file = 2;
inline constexpr std::uint32_t permission_denied = 3;
inline constexpr std::uint32_t failure = 4;
inline constexpr std::uint32_t bad_message = 5;
inline constexpr std::uint32_t no_connection = 6;
inline constexpr std::uint32_t connection_lost = 7;
inline constexpr std::uint32_t op_unsupported = 8;
}  // namespace status

// The STATUS code and message; the message is empty when missing or cut, and bytes in it that
// are not UTF-8 are U+FFFD.
[[nodiscard]] Result<std::pair<std::uint32_t, std::string>> parse_status(proto::ByteView payload);
// The error for a STATUS other than OK.
[[nodiscard]] Error status_error(std::uint32_t code, std::string_view message);
// The error for a reply of the wrong type; `what` is "a status", "a handle", "attributes", ...
[[nodiscard]] Error unexpected(const Reply& reply, std::string_view what);

[[nodiscard]] Status expect_ok(const Reply& reply);
[[nodiscard]] Result<proto::Bytes> expect_handle(const Reply& reply);
[[nodiscard]] Result<proto::Attrs> expect_attrs(const Reply& reply);
// Each file name as sent when it is UTF-8, else with U+FFFD for what is not; long names are skipped.
[[nodiscard]] Result<std::vector<Name>> parse_names(const Reply& reply);
// The bytes of a DATA reply, or nothing for a STATUS end of file.
[[nodiscard]] Result<std::optional<proto::Bytes>> expect_data(const Reply& reply);

[[nodiscard]] Entry entry(std::string name, const proto::Attrs& attrs);
// The type at the front of a READDIR long name in the "ls -l" form ("lrwxrwxrwx 1 u g ..."), or
// nothing when the long name is not in that form (the draft leaves its form to the server).
[[nodiscard]] std::optional<EntryKind> longname_kind(std::string_view longname);
// The entry of one READDIR name. Some servers give a link the attributes of its target there (and
// to LSTAT), while the long name still shows the link: a long name that shows a link makes the
// entry a link, and one that shows anything but a folder makes a "folder" no folder. Only a
// folder that nothing contradicts is one, so a walk never takes a link for a folder.
[[nodiscard]] Entry listed_entry(Name name);
// The last component of a remote path: "/a/b/" gives "b"; "/" and "" give "/".
[[nodiscard]] std::string base_name(std::string_view path);
// Kind network, "{context}: {err}".
[[nodiscard]] Error ssh_error(std::string_view context, std::string_view err);

}  // namespace olvex::sftp
