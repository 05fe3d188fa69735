#pragma once

// What the user sees of a listing and of the core's errors: the listing's sort keys, its filter and
// order, the breadcrumbs of a remote path, the sentence for an error, the delete confirmation, the
// symbol of an entry. Pure functions on values, safe on any thread (models/text.hpp says what each
// thread keeps); the models and views call them on the main thread.
//
// Symbols are named by the macOS system symbol set ("folder.fill", "doc.zipper"); the views map
// each name to an icon of their toolkit.

#include <QList>
#include <QString>

#include <array>
#include <exception>
#include <optional>

#include "bridge/wire.hpp"
#include "models/text.hpp"

namespace olvex::app {

// The sort key of a listing, in the order the sort menu lists them.
enum class SortKey { name, date, size };

inline constexpr std::array<SortKey, 3> allSortKeys{SortKey::name, SortKey::date, SortKey::size};

// "name", "date", "size": the key's identity and stored form.
[[nodiscard]] QString rawValue(SortKey key);
// "Name", "Date modified", "Size": the sort menu's label.
[[nodiscard]] QString label(SortKey key);
template <>
[[nodiscard]] std::optional<SortKey> fromRawValue<SortKey>(const QString& text);
[[nodiscard]] size_t qHash(SortKey key, size_t seed = 0);

// One step of the breadcrumb bar: "/" for the root, else one path component, and the absolute path
// it leads to. Its identity in lists is its path.
struct Crumb {
    QString name;
    QString path;

    [[nodiscard]] const QString& id() const { return path; }
    friend bool operator==(const Crumb&, const Crumb&) = default;
};
[[nodiscard]] size_t qHash(const Crumb& crumb, size_t seed = 0);

// The entries whose name contains the search text (trimmed; any case), in the order of
// entryPrecedes. A search text of white space alone keeps every entry.
[[nodiscard]] QList<Entry> filterAndSortEntries(const QList<Entry>& entries, SortKey key, bool ascending,
                                                const QString& search);

// Whether `a` goes before `b`: folders before everything else in both directions (links and
// "other" entries sort with the files), then by the key in the direction asked for (a missing date
// counts as the earliest time, a missing size as 0), and on equal keys by name, always ascending.
[[nodiscard]] bool entryPrecedes(const Entry& a, const Entry& b, SortKey key, bool ascending);

// The breadcrumbs of a remote path, root first: "a//b/" gives "/", then "a" at "/a", then "b" at
// "/a/b". "/" and "" give the root alone.
[[nodiscard]] QList<Crumb> pathCrumbs(const QString& path);

// The sentence the user reads for an error code of the core; codes without one of their own show
// the core's message unchanged.
[[nodiscard]] QString friendlyMessage(const QString& code, const QString& message);
// The same for an error of the core (its trust prompt plays no part) ...
[[nodiscard]] QString friendlyMessage(const OlvexError& error);
// ... and, for any other error, its own description.
[[nodiscard]] QString friendlyMessage(const std::exception& error);

// The question of the delete confirmation for these entries, ending " This can't be undone.".
[[nodiscard]] QString deleteConfirmationText(const QList<Entry>& entries);

// The symbol of an entry: by kind, and for a file by its lower-cased extension.
[[nodiscard]] QString symbolName(const Entry& entry);

// ---- names in labels ----
//
// A server chooses its names freely, and a few characters in one can make a label lie: U+202E
// turns "\u202Etxt.exe" into what reads as "exe.txt", other bidirectional controls and invisible
// format characters (Unicode category Cf: U+200B, U+2066, U+FEFF, ...) hide or reorder parts, and
// control characters (a newline, U+0085) or the line and paragraph separators break a one-line
// label. In a label each of them becomes a visible escape, "\u202E" (or "\U000E0001" beyond the
// first plane), so nothing is ever reordered or hidden; every other character, right-to-left
// letters included, stays as it is. Only labels use this: a name sent to the server, written to
// disk or put in an editable field stays exactly the server's.

// One run of a label's text: characters shown as they are, or the escapes of hidden ones.
struct LabelRun {
    QString text;
    bool escape = false;

    friend bool operator==(const LabelRun&, const LabelRun&) = default;
};

// Whether `c` (a code point) is shown as an escape.
[[nodiscard]] bool isHiddenInLabels(char32_t c);
// `text` split into runs; an empty text gives none.
[[nodiscard]] QList<LabelRun> labelRuns(QStringView text);
// The text a plain label shows: the runs joined.
[[nodiscard]] QString displayName(QStringView text);
// Whether any character of `text` is shown as an escape.
[[nodiscard]] bool hasHiddenCharacters(QStringView text);
// The same as rich text for a label that reads markup: markup characters quoted, white space kept
// as it is, each run of escapes in a span of `escapeColor` (a CSS colour, "#8a8a8a").
[[nodiscard]] QString displayNameHtml(QStringView text, const QString& escapeColor);

}  // namespace olvex::app
