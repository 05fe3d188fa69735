#pragma once

// The text of a private-key file the user picked, for the site editor.

#include <QString>

#include <optional>

namespace olvex::app {

// A key file is a few kilobytes. Anything larger than this is refused before a byte of it is read:
// a mis-picked disk image would otherwise be read whole into memory on the UI thread.
inline constexpr qint64 maxKeyFileBytes = 1024 * 1024;

// The whole file as UTF-8 text, exactly as stored (nothing trimmed, a byte-order mark kept); absent
// when it is larger than maxKeyFileBytes, cannot be opened or read, or is not UTF-8.
[[nodiscard]] std::optional<QString> readKeyFileText(const QString& path);

}  // namespace olvex::app
