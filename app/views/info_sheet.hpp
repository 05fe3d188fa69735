#pragma once

// The sheet with the details of one remote entry: its symbol and name, kind, size, modification
// time, permissions and full path, with "Download" and "Copy path". It shows the entry as it was
// when the sheet opened and does not follow later listings. The folder view opens it with open()
// (window-modal, never exec()) and learns of its closing, by any path, from finished().

#include <QDialog>
#include <QPointer>
#include <QString>

#include "bridge/wire.hpp"

namespace olvex::app {

class BrowserModel;

class InfoSheet final : public QDialog {
    Q_OBJECT

public:
    // `model` is used only by "Download".
    InfoSheet(Entry entry, BrowserModel* model, QWidget* parent = nullptr);

    [[nodiscard]] const Entry& entry() const { return entry_; }

    // "File", "Folder", "Link" or "Other".
    [[nodiscard]] static QString kindText(EntryKind kind);
    // The short byte count, then the exact count in plain digits: "1 KB (1024 bytes)".
    [[nodiscard]] static QString sizeText(std::uint64_t size);
    // The set-id, sticky and access bits in octal, without the file-type bits or leading zeros:
    // 0100644 reads "644", 04755 "4755", 0 "0".
    [[nodiscard]] static QString permissionsText(std::uint32_t permissions);

private:
    void download();
    void copyPath();

    Entry entry_;
    QPointer<BrowserModel> model_;
};

}  // namespace olvex::app
