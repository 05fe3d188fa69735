#pragma once

// The choosers for local files and folders. The real one opens a QFileDialog window-modal with
// open(), never exec(); tests install their own, so no test ever shows a real dialog.

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

namespace olvex::app {

class FilePicker {
public:
    // The chosen local URLs, in the order chosen; empty when the user cancelled or the dialog failed.
    using Done = std::function<void(const QList<QUrl>&)>;

    virtual ~FilePicker() = default;

    // Several files, or one folder when `folder` is set, to upload.
    virtual void chooseUploads(QWidget* parent, bool folder, Done done) = 0;
    // One file to read (a private key).
    virtual void chooseFile(QWidget* parent, Done done) = 0;
    // One folder (the download folder), starting at `start` when it is not empty.
    virtual void chooseFolder(QWidget* parent, const QString& start, Done done) = 0;
};

// The picker in use: the one installed last, else the QFileDialog one.
[[nodiscard]] FilePicker& filePicker();
// Installs `picker` (not owned; it must outlive its use); nullptr restores the QFileDialog one.
void setFilePicker(FilePicker* picker);

}  // namespace olvex::app
