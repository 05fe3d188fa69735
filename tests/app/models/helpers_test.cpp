// The listing and display helpers: sort keys, the listing's filter and order, breadcrumbs, error
// sentences, the delete confirmation and entry symbols.

#include "models/helpers.hpp"

#include <QStringList>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <vector>

#include "tests/app/models/locale_scope.hpp"
#include "tests/app/support/support.hpp"

namespace olvex::app {
namespace {

using test::LocaleScope;

// Pins the exact strings and orders that the listing and display helpers return, so a changed
// word, space or tie-break fails here. The larger tests walk a local table of cases and name the
// current row with SCOPED_TRACE, so a failure tells which row broke. Entries come from one small
// builder that gives them paths under a common folder, and listings are compared by their names
// alone. Tests whose result depends on name order set a fixed locale first; the tests share no
// state and can run in any order.
TEST(SortKey, RawValuesLabelsAndOrder) {
    struct Case {
        SortKey key;
        QString raw;
        QString label;
    };
    const Case cases[] = {
        {SortKey::name, QStringLiteral("name"), QStringLiteral("Name")},
        {SortKey::date, QStringLiteral("date"), QStringLiteral("Date modified")},
        {SortKey::size, QStringLiteral("size"), QStringLiteral("Size")},
    };
    // Ties the table to allSortKeys: a new key without a row here stops the test, and the loop
    // below can't index past either array. The table must also keep the order of allSortKeys,
    // since both are read with the same index.
    ASSERT_EQ(allSortKeys.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.raw.toStdString());
        EXPECT_EQ(allSortKeys[i], c.key);
        EXPECT_EQ(rawValue(c.key), c.raw);
        EXPECT_EQ(label(c.key), c.label);
        // The raw value must lead back to its key, so a key written out as text can be read in
        // again.
        EXPECT_EQ(fromRawValue<SortKey>(c.raw), c.key);
    }
    // Parsing is exact: "Name" is the label and differs from the raw value only in case,
    // "modified" is just a word of a label, and a null string is no key either. Each gives nullopt
    // instead of a default key.
    for (const QString& other : {QStringLiteral("Name"), QStringLiteral("modified"), QString()}) {
        SCOPED_TRACE(other.toStdString());
        EXPECT_EQ(fromRawValue<SortKey>(other), std::nullopt);
    }
}

// Builds an entry straight under /srv/, so "docs" gets the path "/srv/docs". The name is read as
// UTF-8, and a size or time of nullopt means the listing gave none, which the sort tests rely on.
Entry entry(const char* name, EntryKind kind, std::optional<std::uint64_t> size,
            std::optional<std::int64_t> modified) {
    const QString n = QString::fromUtf8(name);
    return Entry{n, QStringLiteral("/srv/") + n, kind, size, modified, std::nullopt};
}

// Reduces a listing to its names in their present order, so that a whole expected order can be
// compared at once and a failure prints readable lists.
QStringList names(const QList<Entry>& entries) {
    QStringList out;
    for (const Entry& e : entries) out.push_back(e.name);
    return out;
}

TEST(FilterAndSortEntries, FoldersFirstThenKeyThenNameAscending) {
    // Name order follows a locale, so it is fixed here; the expected lists would otherwise depend
    // on the machine that runs the test.
    const LocaleScope scope(QStringLiteral("en_US"));
    // Paths all start with "/srv/", which no search may find.
    const QList<Entry> listing{
        entry("report.txt", EntryKind::file, 500, 200), entry("docs", EntryKind::dir, std::nullopt, 300),
        entry("file10", EntryKind::file, 100, 100),     entry("link", EntryKind::symlink, 50, 150),
        entry("readme", EntryKind::file, 10, 50),       entry("Archive", EntryKind::dir, std::nullopt, std::nullopt),
        entry("pipe", EntryKind::other, std::nullopt, 250), entry("file2", EntryKind::file, 100, std::nullopt),
        entry("README", EntryKind::file, 10, 50),
    };
    struct Case {
        std::string_view name;
        SortKey key;
        bool ascending;
        QString search;
        QStringList order;
    };
    // Direction turns the chosen key but not the folder group or the tie-break. By size
    // descending, report.txt (500) leads the files, file2 and file10 (both 100) stay in ascending
    // name order, and pipe counts as 0 and comes last. Digits in names compare as numbers, which
    // puts file2 before file10. The search is trimmed of spaces, tabs and no-break spaces but not
    // of line breaks, so "file\n" finds nothing.
    const Case cases[] = {
        {"by name", SortKey::name, true, {},
         {"Archive", "docs", "file2", "file10", "link", "pipe", "README", "readme", "report.txt"}},
        {"by name, descending: folders still first", SortKey::name, false, {},
         {"docs", "Archive", "report.txt", "readme", "README", "pipe", "link", "file10", "file2"}},
        {"by size: missing counts as 0, ties by name", SortKey::size, true, {},
         {"Archive", "docs", "pipe", "README", "readme", "link", "file2", "file10", "report.txt"}},
        {"by size, descending: ties still by name ascending", SortKey::size, false, {},
         {"Archive", "docs", "report.txt", "file2", "file10", "link", "README", "readme", "pipe"}},
        {"by date: no time first", SortKey::date, true, {},
         {"Archive", "docs", "file2", "README", "readme", "file10", "link", "report.txt", "pipe"}},
        {"by date, descending: no time last", SortKey::date, false, {},
         {"docs", "Archive", "pipe", "report.txt", "link", "file10", "README", "readme", "file2"}},
        {"a search of spaces keeps everything", SortKey::name, true, QStringLiteral(" \t\u00a0"),
         {"Archive", "docs", "file2", "file10", "link", "pipe", "README", "readme", "report.txt"}},
        {"search in any case", SortKey::name, true, QStringLiteral("REP"), {"report.txt"}},
        {"search trimmed of spaces", SortKey::size, false, QStringLiteral("\u00a0FILE "), {"file2", "file10"}},
        {"search keeps line breaks", SortKey::name, true, QStringLiteral("file\n"), {}},
        {"the path is never searched", SortKey::name, true, QStringLiteral("srv"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filter and order are checked together: an entry wrongly kept, lost or moved changes the
        // list of names.
        EXPECT_EQ(names(filterAndSortEntries(listing, c.key, c.ascending, c.search)), c.order);
    }
}

TEST(EntryPrecedes, FolderBeforeFileWhateverTheKeyAndDirection) {
    const LocaleScope scope(QStringLiteral("en_US"));
    // The values are picked so that the key alone would put the file first in one direction of
    // each key: "aaa" before "zzz" when ascending by name, 999 before a missing value when
    // descending by size or date. Only the folder rule can then make the expectations hold.
    const Entry folder = entry("zzz", EntryKind::dir, std::nullopt, std::nullopt);
    const Entry file = entry("aaa", EntryKind::file, 999, 999);
    for (const SortKey key : allSortKeys)
        for (const bool ascending : {true, false}) {
            SCOPED_TRACE(rawValue(key).toStdString() + (ascending ? " ascending" : " descending"));
            EXPECT_TRUE(entryPrecedes(folder, file, key, ascending));
            EXPECT_FALSE(entryPrecedes(file, folder, key, ascending));
            // An entry never precedes itself. Sorting algorithms such as std::sort need this
            // strict order; a comparison that is true for equal entries makes their behaviour
            // undefined, in the descending direction too.
            EXPECT_FALSE(entryPrecedes(file, file, key, ascending));
        }
}

TEST(PathCrumbs, RootFirstThenEachComponentAsAnAbsolutePath) {
    struct Case {
        std::string_view name;
        QString path;
        QList<Crumb> crumbs;
    };
    // The first crumb in each case, even for an empty path, so a caller has at least one crumb to
    // show.
    const Crumb root{QStringLiteral("/"), QStringLiteral("/")};
    // Empty components are dropped and each path is rebuilt from the components so far: "/a//b/"
    // gives "/", "/a" and "/a/b". A relative path is treated as if it began at the root, and
    // spaces belong to the name, so " x" keeps its leading space.
    const Case cases[] = {
        {"root", QStringLiteral("/"), {root}},
        {"empty", QString(), {root}},
        {"relative", QStringLiteral("a/b"),
         {root, {QStringLiteral("a"), QStringLiteral("/a")}, {QStringLiteral("b"), QStringLiteral("/a/b")}}},
        {"doubled and trailing slashes", QStringLiteral("/a//b/"),
         {root, {QStringLiteral("a"), QStringLiteral("/a")}, {QStringLiteral("b"), QStringLiteral("/a/b")}}},
        {"spaces kept", QStringLiteral("/my docs/ x"),
         {root, {QStringLiteral("my docs"), QStringLiteral("/my docs")},
          {QStringLiteral(" x"), QStringLiteral("/my docs/ x")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<Crumb> got = pathCrumbs(c.path);
        // Stops before the loop if the counts differ, because the expected list is read with the
        // index of the returned one.
        ASSERT_EQ(got.size(), c.crumbs.size());
        for (qsizetype i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.crumbs[i].name);
            EXPECT_EQ(got[i].path, c.crumbs[i].path);
        }
    }
}

TEST(Crumb, EqualityAndHashCoverBothFields) {
    const Crumb a{QStringLiteral("a"), QStringLiteral("/a")};
    // Same path under another name, to tell apart what id() looks at and what equality looks at.
    const Crumb renamed{QStringLiteral("b"), QStringLiteral("/a")};
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_TRUE(a == (Crumb{QStringLiteral("a"), QStringLiteral("/a")}));
    EXPECT_FALSE(a == renamed);
    EXPECT_EQ(a.id(), renamed.id());
    // Equal crumbs must hash alike under the same seed, or a QHash or QSet would fail to find a
    // stored crumb.
    EXPECT_EQ(qHash(a, 7), qHash(Crumb{QStringLiteral("a"), QStringLiteral("/a")}, 7));
    // Unequal values may collide in principle; with the seed fixed at 7 the result for these two
    // is repeatable, and it shows that the name goes into the hash.
    EXPECT_NE(qHash(a, 7), qHash(renamed, 7));
}

TEST(FriendlyMessage, OwnSentencesForNineCodesTheCoresMessageOtherwise) {
    const QString core = QStringLiteral("the core's own words");
    struct Case {
        const char* code;
        QString text;
    };
    // Codes with a sentence of their own hide the core's message; the others pass it through
    // unchanged. Matching is exact, so "Network" with a capital and the empty code both fall
    // through to the core's words.
    const Case cases[] = {
        {"auth_failed", QStringLiteral("The user name or password is wrong.")},
        {"network", QStringLiteral("Can't reach the server.")},
        {"timeout", QStringLiteral("The server didn't answer in time.")},
        {"permission_denied", QStringLiteral("You don't have permission to do that.")},
        {"not_found", QStringLiteral("That file or folder no longer exists.")},
        {"already_exists", QStringLiteral("Something with that name already exists.")},
        {"quota_exceeded", QStringLiteral("There's no space left for this account on the server.")},
        {"tls_required", QStringLiteral("This server requires encryption. Use FTPS or SFTP.")},
        {"unsupported", QStringLiteral("The server doesn't support this.")},
        {"invalid_path", core},
        {"protocol", core},
        {"cancelled", core},
        {"io", core},
        {"host_key_unknown", core},
        {"host_key_changed", core},
        {"certificate_untrusted", core},
        {"internal", core},
        {"partial", core},
        {"Network", core},
        {"", core},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const QString code = QString::fromLatin1(c.code);
        // Both overloads must agree, the one taking code and message and the one taking a whole
        // error.
        EXPECT_EQ(friendlyMessage(code, core), c.text);
        EXPECT_EQ(friendlyMessage(OlvexError{code, core, std::nullopt}), c.text);
    }
}

TEST(FriendlyMessage, OfAnError) {
    // A host key prompt attached to the error has no say in the sentence: the code alone decides.
    // With auth_failed the fixed sentence wins over "denied", while host_key_unknown below keeps
    // the core's message.
    const OlvexError withPrompt{QStringLiteral("auth_failed"), QStringLiteral("denied"),
                                HostKeyPrompt{QStringLiteral("ssh-ed25519"), QStringLiteral("abc"), std::nullopt}};
    EXPECT_EQ(friendlyMessage(withPrompt), QStringLiteral("The user name or password is wrong."));
    const OlvexError untrusted{QStringLiteral("host_key_unknown"), QStringLiteral("unknown host key"),
                               HostKeyPrompt{QStringLiteral("ssh-ed25519"), QStringLiteral("abc"), std::nullopt}};
    EXPECT_EQ(friendlyMessage(untrusted), QStringLiteral("unknown host key"));
    // An ordinary exception has no code, so its what() text is shown. The é checks that the bytes
    // are read as UTF-8; read as Latin-1 they would become two characters.
    EXPECT_EQ(friendlyMessage(std::runtime_error("the disk is full: café")), QStringLiteral("the disk is full: café"));
}

TEST(DeleteConfirmationText, FiveFormsAlwaysEndingWithTheWarning) {
    const Entry folder = entry("x", EntryKind::dir, std::nullopt, std::nullopt);
    const Entry folder2 = entry("y", EntryKind::dir, std::nullopt, std::nullopt);
    const Entry file = entry("a.txt", EntryKind::file, 1, 1);
    const Entry link = entry("l", EntryKind::symlink, 1, 1);
    // Quotes, an ampersand and angle brackets must come through untouched: the result is plain
    // text, so a view that reads it as rich text has to escape it first.
    const Entry quoted = entry("say \"hi\" & <go>", EntryKind::file, 1, 1);
    struct Case {
        std::string_view name;
        QList<Entry> entries;
        QString text;
    };
    // The number of entries picks singular or plural, then the number of folders picks the ending.
    // Two folders and a file give "3 items" and "the 2 folders": the first number counts the whole
    // selection, the second only folders. Without a folder the word is "files", links included,
    // and an empty selection takes that same form with 0.
    const Case cases[] = {
        {"one folder", {folder},
         QStringLiteral("“x” is a folder. It and everything in it will be deleted from the server. This can't be undone.")},
        {"one file", {file}, QStringLiteral("“a.txt” will be deleted from the server. This can't be undone.")},
        {"one link is no folder", {link}, QStringLiteral("“l” will be deleted from the server. This can't be undone.")},
        {"the name as it is", {quoted},
         QStringLiteral("“say \"hi\" & <go>” will be deleted from the server. This can't be undone.")},
        {"several with one folder", {file, folder},
         QStringLiteral("2 items will be deleted from the server, including everything inside the folder. This "
                        "can't be undone.")},
        {"several with folders", {folder, file, folder2},
         QStringLiteral("3 items will be deleted from the server, including everything inside the 2 folders. This "
                        "can't be undone.")},
        {"several without folders", {file, link, quoted},
         QStringLiteral("3 files will be deleted from the server. This can't be undone.")},
        {"none", {}, QStringLiteral("0 files will be deleted from the server. This can't be undone.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deleteConfirmationText(c.entries), c.text);
    }
}

TEST(SymbolName, ByKindThenByLowerCasedExtension) {
    struct Case {
        const char* name;
        EntryKind kind;
        QString symbol;
    };
    const QString code = QStringLiteral("chevron.left.forwardslash.chevron.right");
    // Kind comes first, so a folder named pics.png is still a folder. For files the last extension
    // counts, in any case: archive.tar.gz goes by "gz" and main.C by "c". A dot at the very start
    // begins no extension, so .png is a plain document, as is a name that ends in a dot or has an
    // unlisted extension.
    const Case cases[] = {
        {"pics.png", EntryKind::dir, QStringLiteral("folder.fill")},
        {"x.png", EntryKind::symlink, QStringLiteral("link")},
        {"fifo.txt", EntryKind::other, QStringLiteral("questionmark.square")},
        {"Photo.JPG", EntryKind::file, QStringLiteral("photo")},
        {"icon.svg", EntryKind::file, QStringLiteral("photo")},
        {"song.flac", EntryKind::file, QStringLiteral("music.note")},
        {"clip.webm", EntryKind::file, QStringLiteral("film")},
        {"archive.tar.gz", EntryKind::file, QStringLiteral("doc.zipper")},
        {"backup.7z", EntryKind::file, QStringLiteral("doc.zipper")},
        {"paper.PDF", EntryKind::file, QStringLiteral("doc.richtext")},
        {"main.C", EntryKind::file, code},
        {"ci.yaml", EntryKind::file, code},
        {"notes.md", EntryKind::file, QStringLiteral("doc.text")},
        {"data.csv", EntryKind::file, QStringLiteral("doc.text")},
        {"Makefile", EntryKind::file, QStringLiteral("doc")},
        {".bashrc", EntryKind::file, QStringLiteral("doc")},
        {".png", EntryKind::file, QStringLiteral("doc")},
        {"image.png.", EntryKind::file, QStringLiteral("doc")},
        {"report.docx", EntryKind::file, QStringLiteral("doc")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(symbolName(entry(c.name, c.kind, std::nullopt, std::nullopt)), c.symbol);
    }
}

// A server's name in a label: every bidi control and other hidden character shows as an escape, so
// the text can never be reordered; what a person can see stays as it is.
TEST(DisplayName, HiddenCharactersShowAsEscapesEverythingElseAsItIs) {
    struct Case {
        std::string_view name;
        QString text;
        QString shown;
    };
    // A vector, since the bidi rows are generated in a loop and the handwritten ones are added
    // after them.
    std::vector<Case> cases;
    // Each bidi control and mark, alone at the start of a spoofing name.
    for (const char16_t c : {u'\u202A', u'\u202B', u'\u202C', u'\u202D', u'\u202E', u'\u2066', u'\u2067', u'\u2068',
                             u'\u2069', u'\u200E', u'\u200F', u'\u061C'}) {
        // Escapes have at least four upper-case digits: U+061C gives "61C" and is padded to
        // "061C", while U+202E already has four.
        const QString hex = QString::number(c, 16).toUpper().rightJustified(4, u'0');
        cases.push_back({"a bidi control", QChar(c) + QStringLiteral("txt.exe"), "\\u" + hex + "txt.exe"});
    }
    // Long enough to show that a label is neither shortened nor cut, with or without an escape in
    // the middle.
    const QString thousand(1000, u'x');
    const QString hebrew = QStringLiteral("\u05E9\u05DC\u05D5\u05DD.txt");
    const QString arabic = QStringLiteral("\u0645\u0644\u0641 \u0627\u0644\u0635\u0648\u0631.png");
    // Right-to-left letters stay as they are; only invisible or reordering characters are
    // replaced. A character beyond the first plane takes the long form with a capital U and eight
    // digits, as in \U000E0001, and must not come out as two escaped surrogates.
    const QList<Case> more = {
        {"the spoof of an image", QStringLiteral("rtl\u202Egnp.sh"), QStringLiteral("rtl\\u202Egnp.sh")},
        {"a right-to-left name as it is", hebrew, hebrew},
        {"Arabic letters and a space as they are", arabic, arabic},
        {"a newline and a carriage return", QStringLiteral("a\nb\r.txt"), QStringLiteral("a\\u000Ab\\u000D.txt")},
        {"NUL, DEL and a C1 control", QString(QChar(0)) + "\x7f\u0085", QStringLiteral("\\u0000\\u007F\\u0085")},
        {"the line and paragraph separators", QStringLiteral("a\u2028b\u2029"), QStringLiteral("a\\u2028b\\u2029")},
        {"zero-width characters and a byte-order mark", QStringLiteral("a\u200Bb\u2060c\uFEFF"),
         QStringLiteral("a\\u200Bb\\u2060c\\uFEFF")},
        {"a format character beyond the first plane", QStringLiteral("x") + QString::fromUcs4(U"\U000E0001") + "y",
         QStringLiteral("x\\U000E0001y")},
        {"letters beyond the first plane as they are", QString::fromUcs4(U"\U0001F600.png"),
         QString::fromUcs4(U"\U0001F600.png")},
        {"a name of 1,000 characters as it is", thousand, thousand},
        {"a name of 1,000 characters with a control in it", thousand + QChar(0x202E) + thousand,
         thousand + QStringLiteral("\\u202E") + thousand},
        {"the empty name", QString(), QString()},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    for (const Case& c : cases) {
        // Only the first 40 characters go into the trace, so the rows with 1,000 characters and
        // more don't flood a failure report.
        SCOPED_TRACE(std::string(c.name) + ": " + c.shown.left(40).toStdString());
        EXPECT_EQ(displayName(c.text), c.shown);
        // The test for hidden characters must be true exactly when the label differs from the
        // name; otherwise a caller that asks first could skip a needed escape.
        EXPECT_EQ(hasHiddenCharacters(c.text), c.text != c.shown);
        // Nothing that could reorder or hide text is left in the label.
        for (const char32_t ch : displayName(c.text).toUcs4()) EXPECT_FALSE(isHiddenInLabels(ch)) << uint(ch);
    }
}

TEST(DisplayName, RichTextQuotesMarkupKeepsSpacesAndMutesOnlyTheEscapes) {
    // Markup in the name is escaped before the helper's own spans go around it, so "<b>" shows as
    // text. The pre-wrap style keeps the two spaces that HTML would fold into one, and the two
    // neighbouring escapes share a single coloured span.
    EXPECT_EQ(displayNameHtml(QStringLiteral("<b>a  b</b>\u202E\u202Dx.sh"), QStringLiteral("#888888")),
              QStringLiteral("<span style=\"white-space:pre-wrap\">&lt;b&gt;a  b&lt;/b&gt;"
                             "<span style=\"color:#888888\">\\u202E\\u202D</span>x.sh</span>"));
    // The flag in each run marks an escape, which lets a view colour it without searching the text
    // for backslashes.
    EXPECT_EQ(labelRuns(QStringLiteral("a\u202Eb")),
              (QList<LabelRun>{{QStringLiteral("a"), false}, {QStringLiteral("\\u202E"), true}, {QStringLiteral("b"), false}}));
}

// The symbol follows the name's real last extension, whatever the name appears to end with.
TEST(SymbolName, FollowsTheRealExtensionOfASpoofingName) {
    // Takes a QString where the shared builder takes a const char*, so the names can be written as
    // UTF-16 literals.
    const auto file = [](const QString& name) {
        return Entry{name, "/" + name, EntryKind::file, std::nullopt, std::nullopt, std::nullopt};
    };
    // After U+202E the rest is drawn backwards, so this name looks like "rtlhs.png". Its stored
    // extension is "sh", and the symbol must be that of code, not of a picture.
    EXPECT_EQ(symbolName(file(QStringLiteral("rtl\u202Egnp.sh"))), "chevron.left.forwardslash.chevron.right");
    EXPECT_EQ(symbolName(file(QStringLiteral("\u202Etxt.exe"))), "doc");
    // Looks as if it ended in ".jpg", but the stored name ends in ".txt", so the text symbol is
    // right.
    EXPECT_EQ(symbolName(file(QStringLiteral("photo\u202Egpj.txt"))), "doc.text");
}

}  // namespace
}  // namespace olvex::app
