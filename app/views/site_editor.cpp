/*
 * Edits a draft of one site in a scrolling form and hands it to the app model on Save. The fields
 * write into draft_ as they change, and updateShown works out from the draft which rows are
 * visible, so handlers change the draft first and then call it. Generating a key and deriving its
 * public line run on the app's pool, and their results come back through setPublicLine or
 * setError. A successful save accepts the dialog; a failed one leaves it open with the draft
 * intact.
 */
#include "views/site_editor.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>
#include <initializer_list>

#include "models/app_model.hpp"
#include "models/helpers.hpp"
#include "models/text.hpp"
#include "views/alert_dialog.hpp"
#include "views/desktop_services.hpp"
#include "views/file_picker.hpp"
#include "views/key_file.hpp"
#include "views/entry_symbols.hpp"
#include "views/text_style.hpp"

namespace olvex::app {
namespace {

// The position in the table below doubles as the combo box index: protocolIndex goes from protocol
// to position, choseProtocol from position to protocol. Reordering the table therefore keeps both
// right.
struct ProtocolOption {
    Protocol protocol;
    const char* label;
};

// In the order every list of protocols shows them.
constexpr std::array<ProtocolOption, 4> protocolOptions{{
    {Protocol::sftp, "SFTP"},
    {Protocol::ftpsExplicit, "FTPS"},
    {Protocol::ftpsImplicit, "FTPS (implicit)"},
    {Protocol::ftp, "FTP"},
}};

// For example ftpsImplicit gives 2. A protocol missing from the table gives 0, the SFTP entry.
int protocolIndex(Protocol protocol) {
    for (std::size_t i = 0; i < protocolOptions.size(); ++i)
        if (protocolOptions[i].protocol == protocol) return static_cast<int>(i);
    return 0;
}

const QColor orange(0xFF, 0x95, 0x00);


// Works on its own copy of the font: 10 points become 8.5, and the caller's font stays as it was.
QFont footnoteFont(QFont font) {
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

// The title is set here as the accessible name only; the visible label comes from addTitledRow. A
// null id leaves the field without an object name.
QLineEdit* textField(const QString& title, const QString& placeholder, const char* id, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    if (id) field->setObjectName(QLatin1String(id));
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(title);
    return field;
}

// Host names, user names and paths are not words: no prediction, no capitals.
void plainInput(QLineEdit* field) { field->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase); }

// The label and field form one row, so hiding the row by its field, as updateShown does, hides the
// label too.
void addTitledRow(QFormLayout* form, const QString& title, QWidget* field) {
    auto* label = plainLabel(title, field->parentWidget());
    label->setBuddy(field);
    form->addRow(label, field);
}

// The visible text is escaped for mnemonics, while the accessible name takes the text as given.
QPushButton* button(const QString& text, const QIcon& icon, QWidget* parent) {
    auto* b = new QPushButton(icon, mnemonicSafe(text), parent);
    b->setAccessibleName(text);
    return b;
}

// A button at its own width at the start of a form row.
QWidget* leading(QWidget* widget, QWidget* parent) {
    // The wrapper, not the button, becomes the form's row, so it is what the caller must use to
    // show or hide that row.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    widget->setParent(row);
    layout->addWidget(widget);
    layout->addStretch();
    return row;
}

QGroupBox* section(const QString& header, QWidget* parent) {
    auto* box = new QGroupBox(parent);
    // A group box title takes "&" as a mnemonic; the headers have none, but say so anyway.
    if (!header.isEmpty()) box->setTitle(mnemonicSafe(header));
    return box;
}

}  // namespace

SiteEditorView::SiteEditorView(AppModel& app, SiteDraft draft, QWidget* parent)
    : QDialog(parent), app_(app), draft_(std::move(draft)) {
    // An empty id marks a server that is being added; one with an id is already saved.
    const QString title =
        draft_.id.isEmpty() ? QStringLiteral("Add server") : QStringLiteral("Edit server");
    setWindowTitle(title);
    setAccessibleName(title);
    setWindowModality(Qt::WindowModal);
    setMinimumSize(460, 500);
    resize(520, 640);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* heading = plainLabel(title, this);
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    heading->setFont(bold);
    heading->setContentsMargins(16, 14, 16, 4);
    outer->addWidget(heading);

    auto* scroll = new QScrollArea(this);
    // Lets the form widen with the dialog instead of staying at its own preferred size.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // A public key line has no space to wrap at in its long middle: at the narrowest the form
    // scrolls sideways rather than cut it.
    // Tab moves through the fields and the area scrolls to each; the area itself takes no focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* form = new QWidget(scroll);
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(16, 8, 16, 16);
    column->setSpacing(12);
    column->addWidget(buildAddress(form));
    column->addWidget(buildWarning(form));
    column->addWidget(buildSignIn(form));
    column->addWidget(buildAdvanced(form));
    column->addStretch();
    scroll->setWidget(form);
    outer->addWidget(scroll, 1);

    auto* rule = new QFrame(this);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    outer->addWidget(rule);
    // Placed outside the scroll area, so Save and Cancel stay in view however far the form is
    // scrolled.
    outer->addWidget(buildBottomBar(this));

    // Both calls touch widgets from several builders, save_ among them, so they have to wait until
    // the bottom bar exists.
    updateShown();
    updateSaveEnabled();
}

QWidget* SiteEditorView::buildAddress(QWidget* parent) {
    auto* box = section({}, parent);
    auto* form = new QFormLayout(box);

    auto* name = textField(QStringLiteral("Name"), QStringLiteral("My server"), "siteName", box);
    // Filled before the signal is connected: the first text must not reach updateSaveEnabled while
    // save_ is still to be built. The other fields follow the same order.
    name->setText(draft_.name);
    connect(name, &QLineEdit::textChanged, this, [this](const QString& text) {
        draft_.name = text;
        updateSaveEnabled();
    });
    addTitledRow(form, QStringLiteral("Name"), name);

    protocol_ = new QComboBox(box);
    protocol_->setObjectName(QStringLiteral("siteProtocol"));
    protocol_->setAccessibleName(QStringLiteral("Protocol"));
    for (const ProtocolOption& option : protocolOptions) protocol_->addItem(QString::fromLatin1(option.label));
    protocol_->setCurrentIndex(protocolIndex(draft_.proto));
    // activated() reports the user's choices only, so the setCurrentIndex in updateShown does not
    // come back here as a new choice.
    connect(protocol_, &QComboBox::activated, this, &SiteEditorView::choseProtocol);
    addTitledRow(form, QStringLiteral("Protocol"), protocol_);

    auto* host = textField(QStringLiteral("Host"), QStringLiteral("example.com"), "siteHost", box);
    plainInput(host);
    host->setText(draft_.host);
    connect(host, &QLineEdit::textChanged, this, [this](const QString& text) {
        draft_.host = text;
        updateSaveEnabled();
    });
    addTitledRow(form, QStringLiteral("Host"), host);

    port_ = textField(QStringLiteral("Port"), QString(), "sitePort", box);
    port_->setInputMethodHints(Qt::ImhDigitsOnly);
    port_->setText(draft_.portText);
    // textEdited() is silent for setText, so editedPort and choseProtocol can write the port back
    // without a loop.
    connect(port_, &QLineEdit::textEdited, this, &SiteEditorView::editedPort);
    addTitledRow(form, QStringLiteral("Port"), port_);

    auto* user = textField(QStringLiteral("User"), QString(), "siteUser", box);
    plainInput(user);
    user->setText(draft_.username);
    connect(user, &QLineEdit::textChanged, this, [this](const QString& text) {
        draft_.username = text;
        updateSaveEnabled();
    });
    addTitledRow(form, QStringLiteral("User"), user);
    return box;
}

// warning_ keeps the outer box rather than the row inside it, so hiding the warning takes its
// frame away as well.
QWidget* SiteEditorView::buildWarning(QWidget* parent) {
    auto* box = section({}, parent);
    auto* layout = new QHBoxLayout(box);
    const QString text = QStringLiteral("Not encrypted. Anyone on the network can read the password and files.");

    auto* row = new QWidget(box);
    row->setObjectName(QStringLiteral("plainFtpWarning"));
    // The row carries the whole sentence for screen readers, since the symbol alone says nothing
    // to them.
    row->setAccessibleName(text);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    auto* symbol = new QLabel(row);
    symbol->setTextFormat(Qt::PlainText);
    symbol->setPixmap(tintedPixmap(themeIcon(QStringLiteral("dialog-warning"), QStyle::SP_MessageBoxWarning, this), orange, 16));
    symbol->setAlignment(Qt::AlignTop);
    rowLayout->addWidget(symbol);
    auto* label = plainLabel(text, row);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, orange);
    label->setPalette(palette);
    rowLayout->addWidget(label, 1);

    layout->addWidget(row);
    warning_ = box;
    return box;
}

QWidget* SiteEditorView::buildSignIn(QWidget* parent) {
    auto* box = section(QStringLiteral("Sign in with"), parent);
    signInForm_ = new QFormLayout(box);

    // A segmented picker: two exclusive buttons side by side; its title is the section's header.
    auth_ = new QWidget(box);
    auth_->setObjectName(QStringLiteral("siteAuth"));
    auth_->setAccessibleName(QStringLiteral("Sign in with"));
    auto* authLayout = new QHBoxLayout(auth_);
    authLayout->setContentsMargins(0, 0, 0, 0);
    authLayout->setSpacing(0);
    // Fusion draws a checked push button only a shade darker; the chosen segment has to read at a
    // glance in either palette, so it takes the accent.
    auth_->setStyleSheet(QStringLiteral(
        "QPushButton { padding: 5px 12px; border: 1px solid palette(mid); background-color: palette(button); "
        "color: palette(button-text); }"
        "QPushButton:checked { background-color: palette(highlight); color: palette(highlighted-text); "
        "border-color: palette(highlight); }"));
    authGroup_ = new QButtonGroup(auth_);
    authGroup_->setExclusive(true);
    const auto segment = [&](const QString& text, AuthKind kind) {
        auto* b = new QPushButton(text, auth_);
        b->setAccessibleName(text);
        b->setCheckable(true);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The button's id in the group is the AuthKind value itself, which lets the click handler
        // cast the id straight back.
        authGroup_->addButton(b, static_cast<int>(kind));
        authLayout->addWidget(b);
        return b;
    };
    passwordAuth_ = segment(QStringLiteral("Password"), AuthKind::password);
    keyAuth_ = segment(QStringLiteral("SSH key"), AuthKind::key);
    // idClicked() comes from clicks, not from the setChecked in updateShown, so refreshing the
    // picker does not write to the draft again.
    connect(authGroup_, &QButtonGroup::idClicked, this, [this](int id) {
        draft_.auth = static_cast<AuthKind>(id);
        updateShown();
    });
    signInForm_->addRow(auth_);

    // The placeholder shows while the field is empty: for a saved server it reads "Unchanged", for
    // a new one it just names the field.
    password_ = textField(QStringLiteral("Password"),
                          draft_.id.isEmpty() ? QStringLiteral("Password") : QStringLiteral("Unchanged"),
                          "sitePassword", box);
    // UI tests read back what they typed.
    password_->setEchoMode(app_.isUITest() ? QLineEdit::Normal : QLineEdit::Password);
    password_->setText(draft_.password);
    connect(password_, &QLineEdit::textChanged, this, [this](const QString& text) { draft_.password = text; });
    addTitledRow(signInForm_, QStringLiteral("Password"), password_);

    addKeyTools(box);
    return box;
}

// Adds the rows that belong to key sign-in and lists each in keyRows_, which updateShown shows or
// hides together. A new key row must go into both signInForm_ and keyRows_, or it would stay
// visible with password sign-in.
void SiteEditorView::addKeyTools(QWidget* parent) {
    keyStatus_ = new QWidget(parent);
    auto* statusLayout = new QHBoxLayout(keyStatus_);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    auto* keySymbol = new QLabel(keyStatus_);
    keySymbol->setTextFormat(Qt::PlainText);
    keySymbol->setPixmap(themeIcon(QStringLiteral("dialog-password"), QStyle::SP_MessageBoxInformation, this).pixmap(16, 16));
    statusLayout->addWidget(keySymbol);
    keyStatusText_ = plainLabel(QString(), keyStatus_);
    statusLayout->addWidget(keyStatusText_, 1);
    signInForm_->addRow(keyStatus_);
    keyRows_ << keyStatus_;

    auto* generate = button(QStringLiteral("Generate key"),
                            themeIcon(QStringLiteral("tools-wizard system-run"), QStyle::SP_CommandLink, this), parent);
    generate->setObjectName(QStringLiteral("generateKey"));
    connect(generate, &QPushButton::clicked, this, &SiteEditorView::generateKey);
    auto* import = button(QStringLiteral("Import key file"),
                          themeIcon(QStringLiteral("document-import document-open"), QStyle::SP_DialogOpenButton, this),
                          parent);
    connect(import, &QPushButton::clicked, this, &SiteEditorView::importKey);
    auto* paste = button(QStringLiteral("Paste key"),
                         themeIcon(QStringLiteral("edit-paste"), QStyle::SP_FileDialogContentsView, this), parent);
    connect(paste, &QPushButton::clicked, this, &SiteEditorView::pasteKey);
    for (QWidget* b : {static_cast<QWidget*>(generate), static_cast<QWidget*>(import), static_cast<QWidget*>(paste)}) {
        QWidget* row = leading(b, parent);
        signInForm_->addRow(row);
        // The form knows the wrapper from leading(), not the button inside it, so the wrapper goes
        // on the list.
        keyRows_ << row;
    }

    passphrase_ = textField(QStringLiteral("Passphrase"), QStringLiteral("Passphrase (if the key has one)"),
                            nullptr, parent);
    passphrase_->setEchoMode(QLineEdit::Password);
    passphrase_->setText(draft_.passphrase);
    connect(passphrase_, &QLineEdit::textChanged, this, [this](const QString& text) { draft_.passphrase = text; });
    // Return here refreshes the public line and goes no further: Save is the dialog's default button.
    passphrase_->installEventFilter(this);
    addTitledRow(signInForm_, QStringLiteral("Passphrase"), passphrase_);
    // The field stands for its whole row here, label included.
    keyRows_ << passphrase_;

    publicBlock_ = new QWidget(parent);
    auto* block = new QVBoxLayout(publicBlock_);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(8);
    block->setAlignment(Qt::AlignLeft);
    auto* caption = plainLabel(QStringLiteral("Add this line to the server's authorized_keys:"), publicBlock_);
    caption->setFont(footnoteFont(caption->font()));
    caption->setWordWrap(true);
    makeSecondary(caption);
    block->addWidget(caption);

    // Empty until setPublicLine fills it; while there is no line, updateShown hides the block
    // around it.
    publicLineLabel_ = plainLabel(QString(), publicBlock_);
    publicLineLabel_->setObjectName(QStringLiteral("publicKeyLine"));
    publicLineLabel_->setAccessibleName(QStringLiteral("Public key"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The fixed-width font takes the caption's small size, so the long line needs less room.
    mono.setPointSizeF(footnoteFont(font()).pointSizeF());
    publicLineLabel_->setFont(mono);
    publicLineLabel_->setWordWrap(true);
    // Keyboard selection lets the line be selected and copied without a mouse.
    publicLineLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    block->addWidget(publicLineLabel_);

    auto* actions = new QHBoxLayout;
    auto* copy = button(QStringLiteral("Copy"), themeIcon(QStringLiteral("edit-copy"), QStyle::SP_FileDialogDetailedView, this),
                        publicBlock_);
    connect(copy, &QPushButton::clicked, this, &SiteEditorView::copyPublicLine);
    actions->addWidget(copy);
    auto* share = button(QStringLiteral("Share"),
                         themeIcon(QStringLiteral("document-send send-to emblem-shared"), QStyle::SP_ArrowUp, this),
                         publicBlock_);
    share->setToolTip(QStringLiteral("Share"));
    auto* shareMenu = new QMenu(share);
    QAction* email = shareMenu->addAction(QStringLiteral("Send by Email"));
    connect(email, &QAction::triggered, this, &SiteEditorView::sharePublicLineByEmail);
    share->setMenu(shareMenu);
    actions->addWidget(share);
    actions->addStretch();
    block->addLayout(actions);
    signInForm_->addRow(publicBlock_);
    keyRows_ << publicBlock_;
}

QWidget* SiteEditorView::buildAdvanced(QWidget* parent) {
    auto* box = section({}, parent);
    auto* layout = new QVBoxLayout(box);

    advancedToggle_ = new QToolButton(box);
    advancedToggle_->setText(QStringLiteral("Advanced"));
    advancedToggle_->setAccessibleName(QStringLiteral("Advanced"));
    advancedToggle_->setCheckable(true);
    // Set before toggled() is connected, so building the section does not call updateShown on
    // widgets that do not exist yet.
    advancedToggle_->setChecked(advanced_);
    advancedToggle_->setAutoRaise(true);
    advancedToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advancedToggle_->setArrowType(Qt::RightArrow);
    connect(advancedToggle_, &QToolButton::toggled, this, [this](bool on) {
        // The flag is kept apart from the draft: whether the section is open is not part of the
        // site.
        advanced_ = on;
        updateShown();
    });
    layout->addWidget(advancedToggle_);

    advancedContent_ = new QWidget(box);
    advancedForm_ = new QFormLayout(advancedContent_);
    advancedForm_->setContentsMargins(0, 0, 0, 0);
    auto* start = textField(QStringLiteral("Start folder"), QStringLiteral("Login folder"), nullptr, advancedContent_);
    plainInput(start);
    start->setText(draft_.initialPath);
    connect(start, &QLineEdit::textChanged, this, [this](const QString& text) { draft_.initialPath = text; });
    addTitledRow(advancedForm_, QStringLiteral("Start folder"), start);

    pasv_ = new QCheckBox(QStringLiteral("Use PASV (older servers)"), advancedContent_);
    pasv_->setAccessibleName(QStringLiteral("Use PASV (older servers)"));
    pasv_->setChecked(draft_.pasvOnly);
    connect(pasv_, &QCheckBox::toggled, this, [this](bool on) { draft_.pasvOnly = on; });
    // This row is hidden for SFTP by updateShown, while the start folder above it applies to each
    // protocol.
    advancedForm_->addRow(pasv_);
    layout->addWidget(advancedContent_);
    return box;
}

QWidget* SiteEditorView::buildBottomBar(QWidget* parent) {
    auto* bar = new QWidget(parent);
    bar->setAutoFillBackground(true);
    bar->setBackgroundRole(QPalette::Window);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 16, 16, 16);
    row->addStretch();

    auto* cancel = new QPushButton(QStringLiteral("Cancel"), bar);
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(cancel);

    save_ = new QPushButton(QStringLiteral("Save"), bar);
    save_->setObjectName(QStringLiteral("saveSite"));
    save_->setAccessibleName(QStringLiteral("Save"));
    // Return in a text field presses Save; the passphrase field is the exception, through
    // eventFilter.
    save_->setDefault(true);
    QPalette prominent = save_->palette();
    // Borrows the palette's highlight pair, so the button stands out and its text stays readable
    // in light and dark themes alike.
    prominent.setColor(QPalette::Button, prominent.color(QPalette::Highlight));
    prominent.setColor(QPalette::ButtonText, prominent.color(QPalette::HighlightedText));
    save_->setPalette(prominent);
    connect(save_, &QPushButton::clicked, this, &SiteEditorView::save);
    row->addWidget(save_);
    return bar;
}

// Derives the visible state of the form from draft_, advanced_ and publicLine_. It sets widgets
// and leaves the draft alone, so it can be called after any change, and repeatedly.
void SiteEditorView::updateShown() {
    const bool sftp = draft_.proto == Protocol::sftp;
    // The key choice counts with SFTP only. If the draft says key but the protocol is FTP, `key`
    // is false: the picker and the key rows hide and the password row shows.
    const bool key = sftp && draft_.auth == AuthKind::key;

    protocol_->setCurrentIndex(protocolIndex(draft_.proto));
    warning_->setVisible(draft_.proto == Protocol::ftp);

    signInForm_->setRowVisible(auth_, sftp);
    QAbstractButton* chosen = draft_.auth == AuthKind::key ? keyAuth_ : passwordAuth_;
    QAbstractButton* other = chosen == keyAuth_ ? passwordAuth_ : keyAuth_;
    // The group is exclusive, so checking one button unchecks the other.
    chosen->setChecked(true);
    // Tab stops at the chosen way only; the arrow keys move between the two, as in a radio group.
    chosen->setFocusPolicy(Qt::StrongFocus);
    other->setFocusPolicy(Qt::ClickFocus);
    signInForm_->setRowVisible(password_, !key);
    // Comes before the block below, which then hides the status or public line rows when they have
    // nothing to say. In the other order this loop would show them again.
    for (QWidget* row : keyRows_) signInForm_->setRowVisible(row, key);
    if (key) {
        const bool hasKey = !draft_.privateKey.isEmpty();
        // Three cases: a key in the draft reads "ready to save"; no key in the draft of a saved
        // server reads "stored"; a new server without a key has no status row.
        signInForm_->setRowVisible(keyStatus_, hasKey || !draft_.id.isEmpty());
        keyStatusText_->setText(hasKey ? QStringLiteral("Key ready to save.")
                                       : QStringLiteral("A key is stored for this server."));
        keyStatus_->setAccessibleName(keyStatusText_->text());
        signInForm_->setRowVisible(publicBlock_, !publicLine_.isEmpty());
    }

    advancedToggle_->setArrowType(advanced_ ? Qt::DownArrow : Qt::RightArrow);
    advancedContent_->setVisible(advanced_);
    advancedForm_->setRowVisible(pasv_, !sftp);
}

// The saving_ part keeps Save off while a save is under way, even if the user goes on typing and
// the fields call this again.
void SiteEditorView::updateSaveEnabled() { save_->setEnabled(draft_.isValid() && !saving_); }

// An empty line is the way to remove the block: updateShown hides it when publicLine_ is empty.
void SiteEditorView::setPublicLine(const QString& line) {
    publicLine_ = line;
    publicLineLabel_->setText(line);
    publicLineLabel_->setAccessibleDescription(line);
    updateShown();
}

void SiteEditorView::setError(const std::optional<QString>& error) {
    error_ = error;
    if (!error_) {
        if (alert_) alert_->close();
        return;
    }
    // The alert always shows the latest failure.
    if (alert_) {
        alert_->setMessage(*error_);
        return;
    }
    // A child of this dialog, so MainWindow can move it over the window if the editor closes while
    // it is still unanswered.
    auto* alert = new AlertDialog(QStringLiteral("Can't use that"), *error_, this);
    alert->setReturnButton(alert->addButton(QStringLiteral("OK"), AlertDialog::Role::cancel));
    connect(alert, &QDialog::finished, this, [this] {
        error_.reset();
        // It is deleted later: a failure that comes before then gets an alert of its own.
        alert_ = nullptr;
    });
    alert_ = alert;
    alert->present();
}

void SiteEditorView::choseProtocol(int index) {
    // A combo box uses -1 for no entry; without this check the cast to an unsigned index would
    // turn it into a huge one.
    if (index < 0 || index >= static_cast<int>(protocolOptions.size())) return;
    draft_.setProtocol(protocolOptions[static_cast<std::size_t>(index)].protocol, app_.platform().api);
    // setProtocol may have changed the port text, so the field is filled again from the draft.
    port_->setText(draft_.portText);
    updateShown();
    updateSaveEnabled();
}

void SiteEditorView::editedPort(const QString& typed) {
    // The cursor stays after the same kept characters it followed, so a refused character typed
    // in the middle leaves it where it was.
    const int cursor = port_->cursorPosition();
    // Counts the kept characters before the cursor. With "2x2" and the cursor after the x, the
    // part looked at is "2x"; if just the 2 of it is kept, the count is 1 and the cursor ends up
    // between the two digits.
    const auto kept = keepNumbers(QStringView(typed).left(cursor)).size();
    draft_.setPortText(typed);
    // Left alone when nothing was refused, because setText would move the cursor to the end and
    // drop the undo history.
    if (port_->text() != draft_.portText) {
        port_->setText(draft_.portText);
        port_->setCursorPosition(static_cast<int>(kept));
    }
    updateSaveEnabled();
}

void SiteEditorView::save() {
    // Stops a second save while one runs, and also covers a call that does not come from the
    // button, which is disabled then.
    if (saving_ || !draft_.isValid()) return;
    saving_ = true;
    updateSaveEnabled();
    // The save can finish after the dialog has been deleted, so the continuation holds a QPointer
    // and gives up when it is null.
    QPointer<SiteEditorView> self(this);
    app_.saveSite(draft_).then([self](const Status& saved) {
        if (!self) return;
        if (saved) {
            // `saving_` stays set: the dialog is closing.
            self->accept();
            return;
        }
        // The draft is untouched by a failure: once the flag is cleared the user can correct it
        // and save again.
        self->setError(friendlyMessage(saved.error()));
        self->saving_ = false;
        self->updateSaveEnabled();
    });
}

void SiteEditorView::generateKey() {
    const std::shared_ptr<Core> core = app_.core();
    if (!core) return;
    // The worker holds its own shared_ptr to the core, so the core outlives the job even if the
    // app lets go of it meanwhile.
    runDetached(
        app_.pool(), this, [core] { return core->generateKey(QStringLiteral("olvex")); },
        [this](const Result<GeneratedKey>& key) {
            if (!key) {
                setError(friendlyMessage(key.error()));
                return;
            }
            // The result carries both halves of the key, so there is no need to derive the public
            // line through refreshPublicLine.
            draft_.privateKey = key->privateOpenssh;
            setPublicLine(key->publicOpenssh);
        });
}

void SiteEditorView::importKey() {
    // Stays set while the file picker is open and is cleared on any answer, including a cancel,
    // which arrives as an empty list.
    importing_ = true;
    QPointer<SiteEditorView> self(this);
    filePicker().chooseFile(this, [self](const QList<QUrl>& urls) {
        if (!self) return;
        self->importing_ = false;
        if (!urls.isEmpty()) self->importKeyFrom(urls.front());
    });
}

void SiteEditorView::importKeyFrom(const QUrl& url) {
    const std::shared_ptr<FileAccessGate>& gate = app_.platform().gate;
    // The gate is optional. The result is remembered because stop() may be called only for a
    // start() that succeeded.
    const bool started = gate && gate->start(url);
    if (const std::optional<QString> text = readKeyFileText(url.toLocalFile())) {
        draft_.privateKey = *text;
        // Shows "Key ready to save." at once; the public line follows when the pool has worked it
        // out.
        updateShown();
        refreshPublicLine(true);
    } else {
        setError(QStringLiteral("Couldn't read that file as text."));
    }
    // Reached after success and failure alike, and not before the file has been read, so each
    // successful start() has its stop().
    if (started) gate->stop(url);
}

void SiteEditorView::pasteKey() {
    const QString text = QGuiApplication::clipboard()->text();
    // Returns before touching the draft, so a key entered earlier survives an empty clipboard.
    if (text.isEmpty()) {
        setError(QStringLiteral("The clipboard has no text."));
        return;
    }
    draft_.privateKey = text;
    updateShown();
    refreshPublicLine(true);
}

void SiteEditorView::copyPublicLine() { QGuiApplication::clipboard()->setText(publicLine_); }

void SiteEditorView::sharePublicLineByEmail() {
    if (!desktopServices().sendTextByEmail(publicLine_))
        app_.setMessage(QStringLiteral("No mail program could be started."));
}

// Derives the public line from the private key in the draft. Import and paste ask for errors, as
// the user has just supplied a key; opening the dialog and pressing Return in the passphrase field
// do not.
void SiteEditorView::refreshPublicLine(bool reportErrors) {
    if (draft_.auth != AuthKind::key || draft_.privateKey.isEmpty()) return;
    const std::shared_ptr<Core> core = app_.core();
    if (!core) return;
    // An empty field is passed as no passphrase at all rather than as an empty one.
    std::optional<QString> passphrase;
    if (!draft_.passphrase.isEmpty()) passphrase = draft_.passphrase;
    runDetached(
        app_.pool(), this,
        [core, key = draft_.privateKey, passphrase] { return core->publicKey(key, passphrase); },
        [this, reportErrors](const Result<QString>& line) {
            if (line) {
                setPublicLine(*line);
                return;
            }
            // Clears the line when the key cannot be read, so the public line of an earlier key
            // does not remain beside the new one.
            setPublicLine(QString());
            if (reportErrors) setError(friendlyMessage(line.error()));
        });
}

void SiteEditorView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog gets a show event whenever it reappears, and the line needs working out just the
    // first time. For a draft without a private key the refresh returns at once.
    if (shownOnce_) return;
    shownOnce_ = true;
    refreshPublicLine(false);
}

bool SiteEditorView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == passphrase_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            refreshPublicLine(false);
            // Returning true swallows the key press; passed on, it would reach the dialog and
            // press Save.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace olvex::app
