/*
 * Hands a drop target local copies of remote files, which are downloaded on the target's first
 * request for URIs. retrieveData() calls fetchAll(), which takes the files one after another and
 * lets wait() run a nested event loop while a download is unfinished. Since that loop handles
 * other events, the payload can be asked again or destroyed in the middle of a call, so each level
 * checks a QPointer before it touches members again. Failure, Cancel and closing the window meet
 * in abandon(), whose failed_ flag is never reset.
 */
#include "views/drag_out.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "models/app_model.hpp"
#include "views/text_style.hpp"

namespace olvex::app {
namespace {

const QString uriListFormat = QStringLiteral("text/uri-list");

}  // namespace

RemoteFileFetch remoteFileFetch(const AppModel& app, const QString& siteId) {
    // The lambda keeps no reference to the app, only copies of what it needs; the shared_ptr keeps
    // the core alive as long as the fetch function exists.
    return [core = std::shared_ptr<const Core>(app.core()), pool = app.platform().pool, tempRoot = app.tempRoot(),
            siteId](const Entry& entry) {
        return AppModel::fetchForDrag(core, *pool, tempRoot, siteId, entry);
    };
}

RemoteFileMimeData::RemoteFileMimeData(QList<Entry> files, RemoteFileFetch fetch, QWidget* anchor)
    : files_(std::move(files)), fetch_(std::move(fetch)), anchor_(anchor) {
    // One empty slot per file: fetches_[i] belongs to files_[i], and an empty slot means not
    // started.
    fetches_.resize(files_.size());
    setData(olvexDragFormat, QByteArrayLiteral("olvex"));
}

RemoteFileMimeData::~RemoteFileMimeData() {
    // Nobody will take these copies any more.
    for (auto& fetch : fetches_)
        if (fetch && !fetch->isFinished()) fetch->cancel();
    // Asks still waiting (the drag may go while a target waits) wake up and find the payload gone.
    emit waitAbandoned();
    delete window_;
}

QStringList RemoteFileMimeData::formats() const { return {uriListFormat, olvexDragFormat}; }

// Answers from the fixed list, so a target that only probes the formats starts no download.
bool RemoteFileMimeData::hasFormat(const QString& mimeType) const { return formats().contains(mimeType); }

QVariant RemoteFileMimeData::retrieveData(const QString& mimeType, QMetaType type) const {
    if (mimeType == olvexDragFormat) return QMimeData::retrieveData(mimeType, type);
    if (mimeType != uriListFormat) return {};
    // The payload is filled on the first ask; asking is what a const reader does here.
    auto* self = const_cast<RemoteFileMimeData*>(this);
    QPointer<RemoteFileMimeData> alive(self);
    const bool here = self->fetchAll();
    // `alive` must be tested before urls_ is read, as the payload may have gone during the wait.
    if (!alive || !here) return {};
    // RFC 2483: one URI a line, each line ending in CR LF.
    QByteArray list;
    for (const QUrl& url : urls_) list += url.toEncoded() + "\r\n";
    return list;
}

bool RemoteFileMimeData::fetchAll() {
    QPointer<RemoteFileMimeData> alive(this);
    for (qsizetype i = 0; i < files_.size(); ++i) {
        if (failed_) return false;
        if (!fetches_[i]) fetches_[i] = fetch_(files_[i]);
        if (!fetches_[i]->isFinished()) {
            const bool waited = wait(i);
            if (!alive || !waited) return false;
        }
        const QFuture<Result<QString>> fetch = *fetches_[i];
        // The order matters: result() is read only once a result is known to be there.
        if (fetch.isCanceled() || fetch.resultCount() < 1 || !fetch.result()) {
            abandon();
            return false;
        }
    }
    // A nested ask may have filled the list already; equal sizes mean it is complete.
    if (urls_.size() != files_.size()) {
        urls_.clear();
        for (const auto& fetch : fetches_) urls_.push_back(QUrl::fromLocalFile(*fetch->result()));
    }
    return true;
}

bool RemoteFileMimeData::wait(qsizetype index) {
    QEventLoop loop;
    QFutureWatcher<Result<QString>> watcher;
    // Connected before setFuture(), so the end of the fetch can't be missed.
    connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    connect(this, &RemoteFileMimeData::waitAbandoned, &loop, &QEventLoop::quit);
    watcher.setFuture(*fetches_[index]);
    ++waiters_;
    openWindow(files_[index]);
    QPointer<RemoteFileMimeData> alive(this);
    if (!fetches_[index]->isFinished()) loop.exec();
    if (!alive) return false;
    // With two nested asks the count goes from 2 to 1 and the window stays; at 0 it closes.
    if (--waiters_ == 0) closeWindow();
    // True means only that the wait wasn't given up; fetchAll() still checks the result.
    return !failed_;
}

void RemoteFileMimeData::openWindow(const Entry& entry) {
    if (!window_) {
        auto* window = new QDialog(anchor_ ? anchor_->window() : nullptr);
        window->setWindowTitle(tr("Downloading"));
        window->setAccessibleName(tr("Downloading"));
        auto* column = new QVBoxLayout(window);
        auto* text = new QLabel(window);
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setMinimumWidth(280);
        column->addWidget(text);
        auto* progress = new QProgressBar(window);
        progress->setRange(0, 0);  // the fetch tells no progress
        progress->setTextVisible(false);
        progress->setAccessibleName(tr("Progress"));
        column->addWidget(progress);
        auto* buttons = new QDialogButtonBox(window);
        QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
        cancel->setText(tr("Cancel"));
        cancel->setAccessibleName(tr("Cancel"));
        column->addWidget(buttons);
        connect(cancel, &QPushButton::clicked, this, &RemoteFileMimeData::abandon);
        // Escape and closing the window give up as Cancel does.
        connect(window, &QDialog::rejected, this, &RemoteFileMimeData::abandon);
        window_ = window;
        windowText_ = text;
        window->show();
    }
    if (windowText_) setNameText(windowText_, tr("Downloading %1\u2026").arg(entry.name));
}

void RemoteFileMimeData::closeWindow() {
    if (!window_) return;
    // Cuts the dialog's own link to abandon(), so its rejected() can't mark a finished wait as
    // given up.
    window_->disconnect(this);
    window_->hide();
    window_->deleteLater();
    window_ = nullptr;
}

void RemoteFileMimeData::abandon() {
    if (failed_) return;
    // Set before the signal, because the woken waits read it to report failure.
    failed_ = true;
    for (auto& fetch : fetches_)
        if (fetch && !fetch->isFinished()) fetch->cancel();
    emit waitAbandoned();
}

}  // namespace olvex::app
