/*
 * Builds a fixed-size dialog in one go, from the top down: a header, a form of detail rows, two
 * action buttons and Done. The constructor computes all the text from its own copy of the entry,
 * partly through the static formatters, and nothing refreshes it later. After that only the
 * buttons run code: Download hands the entry to the model and closes the sheet, Copy path fills
 * the clipboard and leaves it open, and Done accepts the dialog.
 */
#include "views/info_sheet.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <limits>

#include "models/browser_model.hpp"
#include "models/helpers.hpp"
#include "models/text.hpp"
#include "views/entry_symbols.hpp"
#include "views/text_style.hpp"

namespace olvex::app {
namespace {

}  // namespace

// The entry parameter is moved into entry_, so the body must read entry_ and never the parameter,
// which is left in a moved-from state.
InfoSheet::InfoSheet(Entry entry, BrowserModel* model, QWidget* parent)
    : QDialog(parent), entry_(std::move(entry)), model_(model) {
    setWindowTitle(tr("Info"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(420, 440);

    auto* outer = new QVBoxLayout(this);

    // The header: the entry's symbol in the accent tint, then its name.
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* symbol = new QLabel(this);
    symbol->setTextFormat(Qt::PlainText);
    const int symbolSize = 34;
    symbol->setPixmap(tintedSymbolIcon(symbolName(entry_), palette().color(QPalette::Highlight), symbolSize, this)
                          .pixmap(symbolSize, symbolSize));
    symbol->setAccessibleName(kindText(entry_.kind));
    header->addWidget(symbol, 0, Qt::AlignVCenter);
    auto* name = new QLabel(this);
    setNameText(name, entry_.name);
    QFont headline = name->font();
    headline.setBold(true);
    name->setFont(headline);
    name->setWordWrap(true);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    name->setAccessibleName(displayName(entry_.name));
    header->addWidget(name, 1, Qt::AlignVCenter);
    outer->addLayout(header);

    // The details.
    auto* details = new QFormLayout;
    details->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // Adds one row and reuses its caption as the value's accessible name. Only a QLabel is aligned
    // here; the path editor fails the cast and has to align its own text.
    auto addRow = [&](const QString& label, QWidget* value) {
        auto* valueLabel = qobject_cast<QLabel*>(value);
        if (valueLabel) valueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        value->setAccessibleName(label);
        details->addRow(plainLabel(label, this), value);
    };
    addRow(tr("Kind"), plainLabel(kindText(entry_.kind), this));
    // A folder gets no size row even when it carries a size. For other kinds the test is whether a
    // size is present, so an empty file still shows its zero.
    if (entry_.kind != EntryKind::dir && entry_.size) addRow(tr("Size"), plainLabel(sizeText(*entry_.size), this));
    if (entry_.modifiedUnix) addRow(tr("Modified"), plainLabel(dateText(entry_.modifiedUnix), this));
    if (entry_.permissions) addRow(tr("Permissions"), plainLabel(permissionsText(*entry_.permissions), this));
    // A path often has no spaces: it must wrap anywhere, its lines on the trailing side.
    auto* path = new QTextEdit(this);
    path->setReadOnly(true);
    path->setAcceptRichText(false);
    path->setFrameShape(QFrame::NoFrame);
    path->setWordWrapMode(QTextOption::WrapAnywhere);
    // A path with hidden characters goes in as HTML made by displayNameHtml; any other path is set
    // as plain text, so markup-like characters in it stay literal.
    if (hasHiddenCharacters(entry_.path))
        path->setHtml(displayNameHtml(entry_.path, mutedColourName(path)));
    else
        path->setPlainText(entry_.path);
    // QTextEdit aligns only the paragraphs the selection touches, and a path holding a line break
    // has several, so everything is selected first. Moving the cursor to the start afterwards
    // drops that selection and leaves the beginning of a long path in view.
    path->selectAll();
    path->setAlignment(Qt::AlignRight);
    path->moveCursor(QTextCursor::Start);
    path->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    path->setToolTip(displayName(entry_.path));
    addRow(tr("Path"), path);
    outer->addLayout(details, 1);

    // The actions.
    auto* download = new QPushButton(symbolIcon(QStringLiteral("arrow.down.circle"), this),
                                     mnemonicSafe(tr("Download")), this);
    download->setAccessibleName(tr("Download"));
    download->setToolTip(tr("Download"));
    // Push buttons in a dialog are auto-default unless told otherwise, and a focused one would
    // take Return away from Done.
    download->setAutoDefault(false);
    connect(download, &QPushButton::clicked, this, &InfoSheet::download);
    auto* copy = new QPushButton(symbolIcon(QStringLiteral("doc.on.doc"), this),
                                 mnemonicSafe(tr("Copy path")), this);
    copy->setAccessibleName(tr("Copy path"));
    copy->setToolTip(tr("Copy path"));
    copy->setAutoDefault(false);
    connect(copy, &QPushButton::clicked, this, &InfoSheet::copyPath);
    auto* actions = new QHBoxLayout;
    actions->addWidget(download);
    actions->addWidget(copy);
    actions->addStretch(1);
    outer->addLayout(actions);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* done = buttons->addButton(mnemonicSafe(tr("Done")), QDialogButtonBox::AcceptRole);
    done->setAccessibleName(tr("Done"));
    done->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    outer->addWidget(buttons);
}

QString InfoSheet::kindText(EntryKind kind) {
    switch (kind) {
        case EntryKind::file: return tr("File");
        case EntryKind::dir: return tr("Folder");
        case EntryKind::symlink: return tr("Link");
        case EntryKind::other: return tr("Other");
    }
    // Reached only by a value outside the four enumerators. The switch has no default label, so a
    // compiler can still warn when a new kind is not handled.
    return tr("Other");
}

QString InfoSheet::sizeText(std::uint64_t size) {
    // The short form is formatted from a signed count: a larger size reads as the largest one.
    const std::uint64_t shown = std::min<std::uint64_t>(size, std::numeric_limits<std::int64_t>::max());
    return byteCountText(shown) + QStringLiteral(" (") + QString::number(size) + QStringLiteral(" bytes)");
}

// The mask keeps the low twelve bits: 041777, a sticky folder, becomes 01777 and reads "1777".
QString InfoSheet::permissionsText(std::uint32_t permissions) { return QString::number(permissions & 07777, 8); }

// The guarded pointer turns null if the model is destroyed while the sheet is open; the click then
// starts nothing but still closes the sheet.
void InfoSheet::download() {
    // The download goes on after the sheet closes.
    if (model_) (void)model_->download({entry_});
    accept();
}

// Copies the stored path itself, not the display form used in the tooltip, so hidden characters
// are kept.
void InfoSheet::copyPath() {
    // setText replaces whatever the clipboard held with this one plain text.
    QApplication::clipboard()->setText(entry_.path);
}

}  // namespace olvex::app
