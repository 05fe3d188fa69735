/*
 * Builds two fixed-size dialogs whole in their constructors and drives them by signals from then
 * on. The first is tied to the app model both ways: finishing it clears the model's flag, and a
 * cleared flag rejects it while it is visible. The second changes the stored download folder first
 * and then passes the path to showFolder, which updates the remembered folder and the label
 * together. Its folder picker answers through a callback, which is written to work even if the
 * dialog is gone by then.
 */
#include "views/about_view.hpp"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

#include "bridge/core.hpp"
#include "models/app_model.hpp"
#include "views/alert_dialog.hpp"
#include "views/elided_label.hpp"
#include "views/file_picker.hpp"
#include "views/logo.hpp"
#include "views/text_style.hpp"

#ifndef OLVEX_WEB_DOMAIN
// Used only when the build defines no value. Both macros must be string literals, because
// QStringLiteral needs one. The link shows this one and opens the other, so a build that overrides
// one should override both.
#define OLVEX_WEB_DOMAIN "olvex.example"
#endif
#ifndef OLVEX_WEB_URL
#define OLVEX_WEB_URL "https://olvex.example/"
#endif

namespace olvex::app {
namespace {

}  // namespace

// The model is kept by reference, so it must outlive the dialog.
AboutView::AboutView(AppModel& app, QWidget* parent) : QDialog(parent), app_(app) {
    setWindowTitle(tr("About"));
    setAccessibleName(tr("About"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(360, 360);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(32, 32, 32, 16);
    column->setSpacing(14);
    column->addStretch(1);

    constexpr int logoSide = 96;
    auto* logo = new QLabel(this);
    logo->setTextFormat(Qt::PlainText);
    logo->setFixedSize(logoSide, logoSide);
    // The size is in logical pixels: at a device pixel ratio of 2 this asks for 192 by 192
    // physical pixels, still drawn as 96 by 96.
    logo->setPixmap(olvexLogo().pixmap(QSize(logoSide, logoSide), devicePixelRatioF()));
    logo->setAccessibleName(tr("olvex logo"));
    column->addWidget(logo, 0, Qt::AlignHCenter);

    auto* name = plainLabel(QStringLiteral("olvex"), this);
    QFont largeTitle = name->font();
    // Scaling the label's own font keeps the title in proportion to the platform's text: 13 points
    // become 26.
    largeTitle.setPointSizeF(largeTitle.pointSizeF() * 2);
    largeTitle.setBold(true);
    name->setFont(largeTitle);
    column->addWidget(name, 0, Qt::AlignHCenter);

    // "version" needs no core handle and answers from the library itself, without I/O, so it is
    // asked here, as the view is built.
    const QString versionText = tr("Version ") + version(app_.platform().api);
    auto* versionLabel = plainLabel(versionText, this);
    versionLabel->setObjectName(QStringLiteral("aboutVersion"));
    versionLabel->setAccessibleName(versionText);
    makeSecondary(versionLabel);
    column->addWidget(versionLabel, 0, Qt::AlignHCenter);

    auto* tagline = plainLabel(tr("FTP, FTPS and SFTP client."), this);
    tagline->setWordWrap(true);
    tagline->setAlignment(Qt::AlignHCenter);
    column->addWidget(tagline);

    // A flat button, not a rich-text label: no label here reads markup.
    auto* link = new QPushButton(mnemonicSafe(webDomain()), this);
    link->setFlat(true);
    // Push buttons in a dialog are auto-default, so without this a focused link would take Return
    // from Done.
    link->setAutoDefault(false);
    link->setCursor(Qt::PointingHandCursor);
    link->setAccessibleName(webDomain());
    link->setToolTip(webAddress().toString());
    QFont headline = link->font();
    headline.setBold(true);
    link->setFont(headline);
    QPalette linkPalette = link->palette();
    linkPalette.setColor(QPalette::ButtonText, linkPalette.color(QPalette::Link));
    link->setPalette(linkPalette);
    connect(link, &QPushButton::clicked, this, [] { QDesktopServices::openUrl(webAddress()); });
    column->addWidget(link, 0, Qt::AlignHCenter);
    // Balances the stretch at the top, which centres the content vertically above the button row.
    column->addStretch(1);
    outer->addLayout(column, 1);

    auto* buttons = new QDialogButtonBox(this);
    buttons->setContentsMargins(12, 0, 12, 12);
    QPushButton* done = buttons->addButton(tr("Done"), QDialogButtonBox::AcceptRole);
    done->setAccessibleName(tr("Done"));
    done->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    outer->addWidget(buttons);

    // accept() and reject() both end in finished, so this one connection covers Done, Escape and
    // the title bar.
    connect(this, &QDialog::finished, &app_, [&app = app_] { app.setShowAbout(false); });
    connect(&app_, &AppModel::showAboutChanged, this, [this] {
        // The dialog is already hidden when finished is emitted, so the false written by its own
        // closing comes back here without a second reject().
        if (!app_.showAbout() && isVisible()) reject();
    });
}

QString AboutView::webDomain() { return QStringLiteral(OLVEX_WEB_DOMAIN); }

QUrl AboutView::webAddress() { return QUrl(QStringLiteral(OLVEX_WEB_URL)); }

SettingsView::SettingsView(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Settings"));
    setAccessibleName(tr("Settings"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(520, 140);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 12, 20, 12);
    outer->addStretch(1);
    auto* form = new QFormLayout;
    outer->addLayout(form);
    outer->addStretch(1);
    // Some platform styles keep fields at their size hint; this lets the row take the spare width,
    // which the path label then gets through its stretch of 1.
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);

    auto* row = new QHBoxLayout;
    // Eliding in the middle keeps both the start of the path and the last folder's name readable.
    path_ = new ElidedLabel(Qt::ElideMiddle, this);
    makeSecondary(path_);
    row->addWidget(path_, 1);
    auto* choose = new QPushButton(mnemonicSafe(tr("Choose\u2026")), this);
    choose->setAccessibleName(tr("Choose\u2026"));
    choose->setAutoDefault(false);
    connect(choose, &QPushButton::clicked, this, &SettingsView::choose);
    row->addWidget(choose);
    auto* reset = new QPushButton(mnemonicSafe(tr("Reset")), this);
    reset->setAccessibleName(tr("Reset"));
    reset->setAutoDefault(false);
    connect(reset, &QPushButton::clicked, this, &SettingsView::reset);
    row->addWidget(reset);
    form->addRow(plainLabel(tr("Download folder"), this), row);

    // Comes last because showFolder writes to path_, which must exist by then.
    showFolder(AppModel::downloadFolder());
}

// The one place that sets folder_, so folder(), the label and the tooltip agree. The tooltip gives
// the whole path when the label is elided.
void SettingsView::showFolder(const QString& folder) {
    folder_ = folder;
    path_->setFullText(folder);
    path_->setToolTip(folder);
    path_->setAccessibleName(folder);
}

void SettingsView::choose() {
    if (choosing_) return;
    choosing_ = true;
    // Becomes null if the dialog is destroyed while the picker is open; a captured this would
    // dangle.
    QPointer<SettingsView> self(this);
    filePicker().chooseFolder(this, folder_, [self](const QList<QUrl>& chosen) {
        // Cleared before the check below, so the button works again after a cancel too.
        if (self) self->choosing_ = false;
        // A cancel, a failure or anything but one local folder changes nothing.
        if (chosen.size() != 1 || !chosen.first().isLocalFile()) return;
        const QString folder = chosen.first().toLocalFile();
        // The choice is stored even when the dialog is gone; only the display is skipped.
        AppModel::setDownloadFolder(folder);
        if (self) self->showFolder(folder);
    });
}

void SettingsView::reset() {
    // The model's key for the chosen folder; with it gone, downloads go to the Downloads folder.
    QSettings().remove(QStringLiteral("downloadFolderBookmark"));
    // The folder is read back after the removal, so the label shows what the model now falls back
    // to.
    showFolder(AppModel::downloadFolder());
}

}  // namespace olvex::app
