// Drag-out from the entry table, at the level of its payload (a drag itself does nothing without a
// display): which rows give one, what it offers, and the copy it fetches only when asked, shared
// between asks, and nothing when the fetch fails or the user gives up waiting.

#include <gtest/gtest.h>

#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>

#include "models/app_model.hpp"
#include "models/entry_list_model.hpp"
#include "tests/app/models/locale_scope.hpp"
#include "tests/app/models/model_fixture.hpp"
#include "views/drag_out.hpp"
#include "views/entry_table.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;
using namespace test;

// Stands for the core's record of a download of a.txt, in whatever state the test needs.
TransferItem download(std::uint64_t id, TransferState state) {
    TransferItem item;
    item.id = id;
    item.siteId = QStringLiteral("s1");
    item.name = QStringLiteral("a.txt");
    item.state = std::move(state);
    return item;
}

std::string transferList(TransferState state) {
    // Id 41 is the one the scripted transfers.download replies with; that match ties the listed
    // state to the download the payload started.
    return okReply(Json(std::vector<TransferItem>{download(41, std::move(state))}));
}

// For states that need no more than their type; a failure with its code and message goes through
// the overload above.
std::string transferList(TransferState::Type type) {
    TransferState state;
    state.type = type;
    return transferList(state);
}

// Shows a real entry table over a connected browser and asks it for drag payloads, as a drag
// would. The script's transfers.download and transfers.list replies then decide how a payload's
// fetch ends.
class DragOutTest : public ::testing::Test {
protected:
    void SetUp() override {
        scriptBasics(script, {scriptedSite()});
        // Two files plus a folder, a link and an entry of another kind, so each sort of row can be
        // tried.
        always(script, "conn.list",
               okReply(Json(std::vector<Entry>{entry("/home/me/dir", EntryKind::dir), entry("/home/me/a.txt"),
                                               entry("/home/me/b.txt"), entry("/home/me/l", EntryKind::symlink),
                                               entry("/home/me/o", EntryKind::other)})));
        model = std::make_unique<AppModel>(platform.make({}, script.api()));
        ASSERT_TRUE(platform.fatals.empty());
        browser = model->browser(scriptedSite());
        ASSERT_TRUE(finishes(browser->connect()));
        table = std::make_unique<EntryTable>(browser);
        table->resize(600, 300);
        table->show();
        always(script, "transfers.download", okReply(41));
    }

    // The model finds rows by id, and an entry's id is its full remote path.
    QModelIndex row(const char* path) const { return table->entryModel()->indexForId(QString::fromUtf8(path)); }

    // Takes ownership of what dragData returns; the null it gives for rows without files becomes
    // an empty pointer.
    std::unique_ptr<RemoteFileMimeData> payload(const QModelIndexList& indexes) {
        return std::unique_ptr<RemoteFileMimeData>(table->dragData(indexes));
    }

    LocaleScope locale{QStringLiteral("en_US")};
    TestPlatform platform;
    ScriptedCore script;
    std::unique_ptr<AppModel> model;
    BrowserModel* browser = nullptr;
    std::unique_ptr<EntryTable> table;
};

// Reads all that a payload offers short of its URLs, then checks that no download was requested.
TEST_F(DragOutTest, OnlyFileRowsGiveAPayloadAndNothingIsFetchedBeforeTheDrop) {
    EXPECT_TRUE(table->dragEnabled());
    struct Case {
        const char* name;
        std::vector<const char*> rows;
        QStringList files;
    };
    const Case cases[] = {
        {"a folder", {"/home/me/dir"}, {}},
        {"a link", {"/home/me/l"}, {}},
        {"an other entry", {"/home/me/o"}, {}},
        {"a file", {"/home/me/a.txt"}, {"/home/me/a.txt"}},
        {"files among others, in row order", {"/home/me/b.txt", "/home/me/dir", "/home/me/a.txt"},
         {"/home/me/a.txt", "/home/me/b.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QModelIndexList indexes;
        for (const char* path : c.rows) {
            // Every cell of the row, as a view hands over a selected row.
            for (int column = 0; column < EntryListModel::ColumnCount; ++column)
                indexes << row(path).siblingAtColumn(column);
            // In this listing the two files are the entries that end in .txt, so the suffix gives
            // the expected flag.
            EXPECT_EQ(bool(table->model()->flags(row(path)) & Qt::ItemIsDragEnabled),
                      QByteArray(path).endsWith(".txt"));
        }
        auto data = payload(indexes);
        if (c.files.isEmpty()) {
            EXPECT_EQ(data, nullptr);
            continue;
        }
        ASSERT_NE(data, nullptr);
        QStringList files;
        for (const Entry& e : data->files()) files << e.path;
        // The indexes name each row once per column, yet each file may appear just once. The last
        // case passes b.txt, the folder, a.txt and has to come out as a.txt, b.txt.
        EXPECT_EQ(files, c.files);
        // The formats have to be known while the drag is still moving, so listing them must not
        // start the fetch. The same goes for reading the data of the program's own format below.
        EXPECT_EQ(data->formats(), (QStringList{"text/uri-list", "application/x-olvex-drag"}));
        EXPECT_TRUE(data->hasFormat(olvexDragFormat));
        EXPECT_FALSE(data->data(olvexDragFormat).isEmpty());
        EXPECT_FALSE(data->hasFormat("text/plain"));
    }
    EXPECT_EQ(script.count("transfers.download"), 0u);
}

TEST_F(DragOutTest, TheDropGetsTheCopyOfOneFetchSharedByEveryAsk) {
    // Running for a few looks, then done.
    std::atomic<int> looks = 0;
    script.handle("transfers.list", [&](const Json&) -> ScriptedCore::Reply {
        // Looks 1 to 3 report the transfer as running and the fourth as done, so the first ask has
        // to wait and its window gets time to appear.
        return transferList(++looks < 4 ? TransferState::Type::running : TransferState::Type::done);
    });
    auto data = payload({row("/home/me/a.txt")});
    ASSERT_NE(data, nullptr);

    // A second ask while the first one waits shares its fetch.
    QList<QUrl> askedMeanwhile;
    QString windowText;
    int ticks = 0;
    QTimer meanwhile;
    meanwhile.setInterval(5);
    // urls() keeps the event loop running while it waits, so this timer fires inside the first ask
    // and makes the second one from there. At 5 ms a tick, 2000 ticks give up after about ten
    // seconds.
    QObject::connect(&meanwhile, &QTimer::timeout, [&] {
        if (++ticks > 2000) return meanwhile.stop();
        if (!data->waitingWindow()) return;
        meanwhile.stop();
        // Read now, because the window is gone once the first ask returns.
        windowText = data->waitingWindow()->findChild<QLabel*>()->text();
        askedMeanwhile = data->urls();
    });
    meanwhile.start();
    const QList<QUrl> urls = data->urls();
    meanwhile.stop();

    EXPECT_EQ(windowText, QStringLiteral("Downloading a.txt\u2026"));
    ASSERT_EQ(urls.size(), 1);
    EXPECT_EQ(askedMeanwhile, urls);
    const QFileInfo copy(urls[0].toLocalFile());
    EXPECT_TRUE(urls[0].isLocalFile());
    EXPECT_EQ(copy.fileName(), "a.txt");
    EXPECT_TRUE(copy.dir().dirName().startsWith("olvex-drag-"));
    // The copy lies two levels below the temp root, in a folder of its own, which lets it keep the
    // plain remote name.
    EXPECT_EQ(QFileInfo(copy.absolutePath()).absolutePath(), model->tempRoot());
    // This is a third ask, made after the fetch ended. The single download counted below therefore
    // covers all three.
    EXPECT_EQ(data->data("text/uri-list"), urls[0].toEncoded() + "\r\n");
    ASSERT_EQ(script.count("transfers.download"), 1u);
    const Json params = script.requestsOf("transfers.download")[0]["params"];
    EXPECT_EQ(params["remote"], "/home/me/a.txt");
    EXPECT_EQ(params["siteId"], "s1");
    EXPECT_EQ(data->waitingWindow(), nullptr);
}

TEST_F(DragOutTest, AFailedFetchGivesTheDropNothingAndIsNotRepeated) {
    struct Case {
        const char* name;
        std::function<void()> script;
    };
    const Case cases[] = {
        {"refused", [&] { always(script, "transfers.download", errorReply("not_found", "no such file")); }},
        {"failed", [&] {
             always(script, "transfers.list", transferList(TransferState::failed("not_found", "gone")));
         }},
        {"skipped", [&] { always(script, "transfers.list", transferList(TransferState::Type::skipped)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The "refused" case replaces this reply, so it is put back for the cases that need a
        // download to start.
        always(script, "transfers.download", okReply(41));
        c.script();
        // A new payload for each case, since a payload remembers that its fetch failed.
        auto data = payload({row("/home/me/a.txt"), row("/home/me/b.txt")});
        // The script's count runs on over all cases, hence the comparison with the value before.
        const auto before = script.count("transfers.download");
        EXPECT_TRUE(data->urls().isEmpty());
        EXPECT_TRUE(data->data("text/uri-list").isEmpty());
        // The first file's failure ends it: the second is never fetched, and nothing is retried.
        EXPECT_EQ(script.count("transfers.download"), before + 1);
        EXPECT_EQ(data->waitingWindow(), nullptr);
    }
}

TEST_F(DragOutTest, CancelInTheWaitingWindowGivesTheDropNothing) {
    // The transfer never ends by itself.
    always(script, "transfers.list", transferList(TransferState::Type::running));
    auto data = payload({row("/home/me/a.txt")});

    bool cancelled = false;
    int ticks = 0;
    QTimer press;
    press.setInterval(5);
    // Runs inside the wait of urls() below and looks for the window until it is there or about ten
    // seconds have passed.
    QObject::connect(&press, &QTimer::timeout, [&] {
        QWidget* window = data->waitingWindow();
        if (++ticks > 2000 || window) press.stop();
        if (window) {
            QPushButton* cancel = nullptr;
            for (QPushButton* b : window->findChildren<QPushButton*>())
                if (b->text() == "Cancel") cancel = b;
            // A button without the right accessible name is not pressed; cancelled then stays
            // false and the test fails at its check below.
            if (cancel && cancel->accessibleName() == "Cancel") {
                QTest::mouseClick(cancel, Qt::LeftButton);
                cancelled = true;
            }
        }
        // Should the window never come, the transfer ends as cancelled, so the wait ends anyway.
        if (!cancelled && !press.isActive())
            always(script, "transfers.list", transferList(TransferState::Type::cancelled));
    });
    press.start();
    EXPECT_TRUE(data->urls().isEmpty());
    press.stop();
    // An empty result alone proves little, as the fallback in the timer gives one too; this shows
    // that the button ended the wait.
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(data->waitingWindow(), nullptr);

    // Asked again, it gives nothing at once: no second download, no window.
    EXPECT_TRUE(data->data("text/uri-list").isEmpty());
    // The list still reports the transfer as running, so a new fetch would have raised the count
    // and brought the window back.
    EXPECT_EQ(script.count("transfers.download"), 1u);
    EXPECT_EQ(data->waitingWindow(), nullptr);
}

}  // namespace
}  // namespace olvex::app
