#pragma once

// The editor of one site, new or saved, on its own copy of the draft. "Save" hands the draft to
// the app and closes the dialog once that succeeds; "Cancel" closes it and keeps nothing. The
// window opens it with open() and learns of its closing, by any path, from finished().
//
// How the pieces fit:
// - The form sits in a scroll area: the address, the plain-FTP warning, the sign-in (a password,
//   or the key tools) and the advanced options. The bar with "Cancel" and "Save" stays below it.
// - Every edit goes into `draft_` at once, and the shown parts follow the draft (`updateShown`).
//   The editor itself clears no field: switching the protocol or the sign-in kind only shows and
//   hides controls, so what was typed before is still there when the user switches back.
// - The key work (a new key, the public line of a key) and the save run off the main thread; their
//   results come back on it while the editor exists. Only the save is guarded: the key operations
//   may overlap, and the last one to finish wins.
// - Failures go to `error_`, shown as the alert "Can't use that" over the editor; closing the
//   alert clears it. The draft stays as typed.

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <optional>

#include "models/site_draft.hpp"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace olvex::app {

class AlertDialog;
class AppModel;

class SiteEditorView final : public QDialog {
    Q_OBJECT

public:
    SiteEditorView(AppModel& app, SiteDraft draft, QWidget* parent = nullptr);

    [[nodiscard]] const SiteDraft& draft() const { return draft_; }
    // The OpenSSH public line of the draft's key, as shown; empty when none is known.
    [[nodiscard]] const QString& publicLine() const { return publicLine_; }
    // The text of the failure alert while it is up.
    [[nodiscard]] const std::optional<QString>& error() const { return error_; }
    [[nodiscard]] bool saving() const { return saving_; }
    [[nodiscard]] bool advanced() const { return advanced_; }
    // Whether the key-file chooser is up.
    [[nodiscard]] bool importing() const { return importing_; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildAddress(QWidget* parent);
    QWidget* buildWarning(QWidget* parent);
    QWidget* buildSignIn(QWidget* parent);
    void addKeyTools(QWidget* parent);
    QWidget* buildAdvanced(QWidget* parent);
    QWidget* buildBottomBar(QWidget* parent);

    // Shows and hides what depends on the draft, and sets the texts that follow it.
    void updateShown();
    void updateSaveEnabled();
    void setPublicLine(const QString& line);
    void setError(const std::optional<QString>& error);

    void choseProtocol(int index);
    void editedPort(const QString& typed);
    void save();
    void generateKey();
    void importKey();
    void importKeyFrom(const QUrl& url);
    void pasteKey();
    void copyPublicLine();
    void sharePublicLineByEmail();
    void refreshPublicLine(bool reportErrors);

    AppModel& app_;
    SiteDraft draft_;
    QString publicLine_;
    bool importing_ = false;
    bool saving_ = false;
    std::optional<QString> error_;
    bool advanced_ = false;
    bool shownOnce_ = false;

    QComboBox* protocol_ = nullptr;
    QLineEdit* port_ = nullptr;
    QWidget* warning_ = nullptr;
    QFormLayout* signInForm_ = nullptr;
    QWidget* auth_ = nullptr;
    QButtonGroup* authGroup_ = nullptr;
    QAbstractButton* passwordAuth_ = nullptr;
    QAbstractButton* keyAuth_ = nullptr;
    QLineEdit* password_ = nullptr;
    // The rows of the key tools, in order; the status row and the public-line block among them.
    QList<QWidget*> keyRows_;
    QWidget* keyStatus_ = nullptr;
    QLabel* keyStatusText_ = nullptr;
    QLineEdit* passphrase_ = nullptr;
    QWidget* publicBlock_ = nullptr;
    QLabel* publicLineLabel_ = nullptr;
    QToolButton* advancedToggle_ = nullptr;
    QWidget* advancedContent_ = nullptr;
    QFormLayout* advancedForm_ = nullptr;
    QCheckBox* pasv_ = nullptr;
    QPushButton* save_ = nullptr;
    QPointer<AlertDialog> alert_;
};

}  // namespace olvex::app
