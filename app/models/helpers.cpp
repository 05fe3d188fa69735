/*
 * Stateless functions that turn listing data into what the views show: sorted and filtered
 * entries, path crumbs, error sentences, the delete question, symbols and printable names.
 * filterAndSortEntries() gets its order from entryPrecedes(), which puts folders first and settles
 * ties by name. The name functions build on each other: forEachCodePoint() walks the text,
 * labelRuns() replaces hidden characters with visible escapes, and displayName() and
 * displayNameHtml() join the runs as plain text or HTML.
 */
#include "models/helpers.hpp"

#include <QChar>
#include <QHashFunctions>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace olvex::app {

// ---- SortKey and Crumb ----

QString rawValue(SortKey key) {
    // These strings are the key's identity: fromRawValue() parses them and qHash() hashes them.
    // After a change, text made with the old string no longer parses.
    switch (key) {
        case SortKey::name: return QStringLiteral("name");
        case SortKey::date: return QStringLiteral("date");
        case SortKey::size: return QStringLiteral("size");
    }
    return {};
}

// Wording for the user only; nothing here parses it, so it can differ from rawValue(), as "Date
// modified" does from "date".
QString label(SortKey key) {
    switch (key) {
        case SortKey::name: return QStringLiteral("Name");
        case SortKey::date: return QStringLiteral("Date modified");
        case SortKey::size: return QStringLiteral("Size");
    }
    return {};
}

// The match is exact, so "Name" gives none. A new key is found only once it is in allSortKeys and
// rawValue() has a text for it.
template <>
std::optional<SortKey> fromRawValue<SortKey>(const QString& text) {
    for (const SortKey key : allSortKeys)
        if (rawValue(key) == text) return key;
    return std::nullopt;
}

size_t qHash(SortKey key, size_t seed) { return ::qHash(rawValue(key), seed); }

size_t qHash(const Crumb& crumb, size_t seed) { return qHashMulti(seed, crumb.name, crumb.path); }

// ---- the listing ----

namespace {

// Compares instead of subtracting: sizes are unsigned, so 3 - 5 would wrap to a huge number, and
// dates far apart could overflow.
template <class T>
int threeWay(const T& a, const T& b) {
    return a < b ? -1 : b < a ? 1 : 0;
}

}  // namespace

// A strict order, as std::stable_sort requires: an entry never precedes itself, in either
// direction.
bool entryPrecedes(const Entry& a, const Entry& b, SortKey key, bool ascending) {
    const bool aFolder = a.kind == EntryKind::dir;
    const bool bFolder = b.kind == EntryKind::dir;
    // Decided before the direction is looked at, so folders stay on top in a descending list too.
    if (aFolder != bFolder) return aFolder;

    int order = 0;
    switch (key) {
        case SortKey::name: order = localizedStandardCompare(a.name, b.name); break;
        case SortKey::date: {
            // A missing date counts as the oldest possible: first when ascending, last when
            // descending.
            constexpr std::int64_t none = std::numeric_limits<std::int64_t>::min();
            order = threeWay(a.modifiedUnix.value_or(none), b.modifiedUnix.value_or(none));
            break;
        }
        // An absent size ties with an empty file, and the name then decides.
        case SortKey::size: order = threeWay(a.size.value_or(0), b.size.value_or(0)); break;
    }
    // Descending tests for > 0 rather than negating the ascending answer, which would make equal
    // entries precede each other. Two 10-byte files, a.txt and b.txt, fall through and stay in
    // that order both ways.
    if (order != 0) return ascending ? order < 0 : order > 0;
    // Equal keys: by name, ascending whatever the direction.
    return localizedStandardCompare(a.name, b.name) < 0;
}

QList<Entry> filterAndSortEntries(const QList<Entry>& entries, SortKey key, bool ascending, const QString& search) {
    // A search of nothing but spaces therefore filters nothing out.
    const QString needle = trimSpaces(search);
    QList<Entry> kept;
    if (needle.isEmpty()) {
        kept = entries;
    } else {
        for (const Entry& e : entries)
            if (localizedCaseInsensitiveContains(e.name, needle)) kept.push_back(e);
    }
    // Stable, so entries equal in both key and name keep their order from `entries` and don't swap
    // places between two reads.
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const Entry& a, const Entry& b) { return entryPrecedes(a, b, key, ascending); });
    return kept;
}

// "/var//www/" gives "/", then "var" with path "/var", then "www" with path "/var/www". Empty
// pieces are dropped, so the root crumb is the whole result for "/" and for an empty path. A path
// without a leading slash is treated as if it had one.
QList<Crumb> pathCrumbs(const QString& path) {
    QList<Crumb> crumbs{Crumb{QStringLiteral("/"), QStringLiteral("/")}};
    QString built;
    for (const QString& piece : path.split(u'/', Qt::SkipEmptyParts)) {
        built += u'/' + piece;
        crumbs.push_back(Crumb{piece, built});
    }
    return crumbs;
}

// ---- errors ----

QString friendlyMessage(const QString& code, const QString& message) {
    static const std::pair<const char*, const char*> sentences[] = {
        {"auth_failed", "The user name or password is wrong."},
        {"network", "Can't reach the server."},
        {"timeout", "The server didn't answer in time."},
        {"permission_denied", "You don't have permission to do that."},
        {"not_found", "That file or folder no longer exists."},
        {"already_exists", "Something with that name already exists."},
        {"quota_exceeded", "There's no space left for this account on the server."},
        {"tls_required", "This server requires encryption. Use FTPS or SFTP."},
        {"unsupported", "The server doesn't support this."},
    };
    // Codes match exactly, case included. The sentences are read as Latin-1, so a typographic
    // quote or other character beyond it would come out garbled.
    for (const auto& [known, sentence] : sentences)
        if (code == QLatin1String(known)) return QString::fromLatin1(sentence);
    // A code not in the table shows the error's own message unchanged.
    return message;
}

QString friendlyMessage(const OlvexError& error) { return friendlyMessage(error.code, error.message); }

// There is no code to look up here, so the exception's own text is shown, read as UTF-8.
QString friendlyMessage(const std::exception& error) { return QString::fromUtf8(error.what()); }

QString deleteConfirmationText(const QList<Entry>& entries) {
    const auto n = entries.size();
    // Only real folders are counted; links and "other" entries go under "files" in the wording.
    const auto folders = std::count_if(entries.begin(), entries.end(),
                                       [](const Entry& e) { return e.kind == EntryKind::dir; });
    QString text;
    if (n == 1) {
        const QString quoted = QChar(0x201C) + entries.front().name + QChar(0x201D);
        text = folders == 1 ? quoted + QStringLiteral(" is a folder. It and everything in it will be deleted from the server.")
                            : quoted + QStringLiteral(" will be deleted from the server.");
    } else if (folders == 0) {
        text = QString::number(n) + QStringLiteral(" files will be deleted from the server.");
    } else {
        // Three entries with two folders among them read "3 items will be deleted from the server,
        // including everything inside the 2 folders."
        text = QString::number(n) + QStringLiteral(" items will be deleted from the server, including everything inside ") +
               (folders == 1 ? QStringLiteral("the folder") : QStringLiteral("the ") + QString::number(folders) +
                                                                  QStringLiteral(" folders")) +
               u'.';
    }
    return text + QStringLiteral(" This can't be undone.");
}

// ---- symbols ----

QString symbolName(const Entry& entry) {
    static constexpr const char* code = "chevron.left.forwardslash.chevron.right";
    // The kind goes before the name: a folder called "old.zip" keeps the folder symbol, and only
    // plain files reach the extension table.
    switch (entry.kind) {
        case EntryKind::dir: return QStringLiteral("folder.fill");
        case EntryKind::symlink: return QStringLiteral("link");
        case EntryKind::other: return QStringLiteral("questionmark.square");
        case EntryKind::file: break;
    }
    // Tried top to bottom, group by group; an extension in no group is a plain document.
    static const std::pair<const char*, const char*> symbols[] = {
        {"png", "photo"}, {"jpg", "photo"}, {"jpeg", "photo"}, {"gif", "photo"}, {"heic", "photo"},
        {"webp", "photo"}, {"svg", "photo"}, {"tiff", "photo"}, {"bmp", "photo"},
        {"mp3", "music.note"}, {"wav", "music.note"}, {"flac", "music.note"}, {"m4a", "music.note"},
        {"aac", "music.note"}, {"ogg", "music.note"},
        {"mp4", "film"}, {"mov", "film"}, {"mkv", "film"}, {"avi", "film"}, {"webm", "film"}, {"m4v", "film"},
        {"zip", "doc.zipper"}, {"gz", "doc.zipper"}, {"tgz", "doc.zipper"}, {"tar", "doc.zipper"},
        {"bz2", "doc.zipper"}, {"xz", "doc.zipper"}, {"7z", "doc.zipper"}, {"rar", "doc.zipper"},
        {"pdf", "doc.richtext"},
        {"swift", code}, {"rs", code}, {"py", code}, {"js", code}, {"ts", code}, {"c", code}, {"h", code},
        {"sh", code}, {"json", code}, {"html", code}, {"css", code}, {"toml", code}, {"yml", code}, {"yaml", code},
        {"txt", "doc.text"}, {"md", "doc.text"}, {"log", "doc.text"}, {"csv", "doc.text"},
    };
    // Lower-cased so that "PNG" finds "png"; a new table key must be in lower case or it will
    // never match.
    const QString extension = pathExtension(entry.name).toLower();
    for (const auto& [known, symbol] : symbols)
        if (extension == QLatin1String(known)) return QString::fromLatin1(symbol);
    return QStringLiteral("doc");
}

// ---- names in labels ----

namespace {

// Calls `f` with each code point of `text` and the code units it spans; a lone surrogate counts
// as a code point of its own.
template <class F>
void forEachCodePoint(QStringView text, F f) {
    for (qsizetype i = 0; i < text.size();) {
        // The bounds test comes before the read of the second unit, so a high surrogate at the
        // very end is passed on alone.
        const bool pair = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const char32_t c = pair ? QChar::surrogateToUcs4(text[i], text[i + 1]) : text[i].unicode();
        const qsizetype units = pair ? 2 : 1;
        // `units` is a view into `text`, not a copy; a caller that keeps it must copy it, as
        // labelRuns() does.
        f(c, text.mid(i, units));
        i += units;
    }
}

}  // namespace

// Goes by Unicode category, so tabs and line breaks count as hidden, while the ordinary space and
// a lone surrogate don't.
bool isHiddenInLabels(char32_t c) {
    switch (QChar::category(c)) {
        case QChar::Other_Format:         // the bidi controls and marks, zero-width characters, ...
        case QChar::Other_Control:        // U+0000 to U+001F and U+007F to U+009F
        case QChar::Separator_Line:       // U+2028
        case QChar::Separator_Paragraph:  // U+2029
            return true;
        default: return false;
    }
}

QList<LabelRun> labelRuns(QStringView text) {
    QList<LabelRun> runs;
    const auto add = [&runs](bool escape, QString piece) {
        // A new run starts only when the kind changes, so neighbours always differ and two hidden
        // characters in a row share one run.
        if (runs.isEmpty() || runs.back().escape != escape)
            runs.push_back(LabelRun{std::move(piece), escape});
        else
            runs.back().text += piece;
    };
    forEachCodePoint(text, [&add](char32_t c, QStringView units) {
        if (!isHiddenInLabels(c)) {
            add(false, units.toString());
            return;
        }
        // Hex digits in upper case, four of them in the first plane, else eight.
        const QString digits = QString::number(uint(c), 16).toUpper();
        add(true, c <= 0xFFFF ? QStringLiteral("\\u") + digits.rightJustified(4, u'0')
                              : QStringLiteral("\\U") + digits.rightJustified(8, u'0'));
    });
    return runs;
}

// For showing only: the result may differ from the real name, so paths and requests to the server
// must use the original text.
QString displayName(QStringView text) {
    if (!hasHiddenCharacters(text)) return text.toString();
    QString out;
    for (const LabelRun& run : labelRuns(text)) out += run.text;
    return out;
}

// Visits the whole text even after a hit, since forEachCodePoint() has no way to stop early.
bool hasHiddenCharacters(QStringView text) {
    bool hidden = false;
    forEachCodePoint(text, [&hidden](char32_t c, QStringView) { hidden = hidden || isHiddenInLabels(c); });
    return hidden;
}

// Expects `escapeColor` to be a plain CSS colour, as it goes into the style attribute unchanged.
// The pre-wrap style keeps repeated spaces in a name, which HTML would otherwise fold into one.
QString displayNameHtml(QStringView text, const QString& escapeColor) {
    QString out = QStringLiteral("<span style=\"white-space:pre-wrap\">");
    for (const LabelRun& run : labelRuns(text)) {
        // An escape run holds only backslashes, "u" or "U" and hex digits, so it needs no HTML
        // escaping; ordinary text can contain "<" or "&" and does.
        if (run.escape)
            out += QStringLiteral("<span style=\"color:%1\">%2</span>").arg(escapeColor, run.text);
        else
            out += run.text.toHtmlEscaped();
    }
    return out + QStringLiteral("</span>");
}

}  // namespace olvex::app
