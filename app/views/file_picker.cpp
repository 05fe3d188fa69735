/*
 * Turns each request for local files or folders into a window-modal QFileDialog whose result
 * arrives later through a callback, so the calling code does not wait for it. The three choosers
 * differ only in how they set up the dialog; one shared helper shows it and reports the outcome. A
 * file-wide pointer decides whether callers get these dialogs or an installed picker.
 */
#include "views/file_picker.hpp"

#include <QFileDialog>
#include <QPointer>

namespace olvex::app {
namespace {

// Opens `dialog` window-modal and hands its URLs to `done` once, whichever way it closes.
void run(QFileDialog* dialog, FilePicker::Done done) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    // QDialog emits finished for a rejected dialog as well as an accepted one, so a cancel still
    // reaches done, with an empty list.
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
        done(result == QDialog::Accepted ? dialog->selectedUrls() : QList<QUrl>{});
    });
    dialog->open();
}

class DialogPicker final : public FilePicker {
public:
    void chooseUploads(QWidget* parent, bool folder, Done done) override {
        auto* dialog = new QFileDialog(parent, folder ? QObject::tr("Upload folder") : QObject::tr("Upload files"));
        dialog->setFileMode(folder ? QFileDialog::Directory : QFileDialog::ExistingFiles);
        if (folder) dialog->setOption(QFileDialog::ShowDirsOnly);
        run(dialog, std::move(done));
    }

    void chooseFile(QWidget* parent, Done done) override {
        auto* dialog = new QFileDialog(parent);
        dialog->setFileMode(QFileDialog::ExistingFile);
        run(dialog, std::move(done));
    }

    void chooseFolder(QWidget* parent, const QString& start, Done done) override {
        auto* dialog = new QFileDialog(parent, QString(), start);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        run(dialog, std::move(done));
    }
};

FilePicker* installed = nullptr;

}  // namespace

// The pointer is read on every call, so a newly installed picker takes effect from the next
// request.
FilePicker& filePicker() {
    static DialogPicker dialogs;
    return installed ? *installed : dialogs;
}

void setFilePicker(FilePicker* picker) { installed = picker; }

}  // namespace olvex::app
