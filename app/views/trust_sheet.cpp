/*
 * Builds the dialog that asks the user about a server's certificate or host key. formOf reads the
 * prompt and picks one of three forms, and the constructor lays out that form's header,
 * explanation, fingerprints and buttons from the small builders above it. All of this happens
 * once, so a different request needs a new sheet. A button does nothing but call the action it was
 * given: it neither records an answer nor closes the sheet, which is left to the owner of the
 * actions.
 */
#include "views/trust_sheet.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "models/text.hpp"
#include "views/entry_symbols.hpp"

namespace olvex::app {
namespace {

// The question being asked. The icon, the texts and the choice of buttons all follow from it.
enum class Form { certificate, newHostKey, changedHostKey };

// A prompt that is not a certificate has to be a host key, or std::get throws. The presence of
// expected alone marks a key as changed; it is not compared with the presented fingerprint here.
Form formOf(const TrustPrompt& prompt) {
    if (std::holds_alternative<CertificatePrompt>(prompt)) return Form::certificate;
    return std::get<HostKeyPrompt>(prompt).expected ? Form::changedHostKey : Form::newHostKey;
}

// Server text is shown as it came: never guessed to be rich text.
QLabel* wrappedLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setAccessibleName(text);
    return label;
}

QLabel* selectableLabel(const QString& text, QWidget* parent) {
    auto* label = wrappedLabel(text, parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // This has to come after the flags: selecting by keyboard makes QLabel set its policy to focus
    // on click only, and StrongFocus then lets Tab reach the text too.
    label->setFocusPolicy(Qt::StrongFocus);
    return label;
}

QLabel* secondaryLabel(const QString& text, QWidget* parent) {
    auto* label = wrappedLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QWidget* labelledRow(const QString& label, const QString& value, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(secondaryLabel(label, row));
    auto* valueLabel = selectableLabel(value, row);
    // Replaces the name that wrappedLabel gave, which was the value itself. A screen reader then
    // finds the field under its caption, such as "Issuer", with the value as its description.
    valueLabel->setAccessibleName(label);
    valueLabel->setAccessibleDescription(value);
    layout->addWidget(valueLabel);
    return row;
}

// An empty label leaves out the caption, for a form whose preceding sentence already introduces
// the fingerprint. The text still needs an accessible name then, and takes "Fingerprint".
QWidget* fingerprintBlock(const QString& label, const QString& fingerprint, QWidget* parent) {
    auto* block = new QWidget(parent);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    if (!label.isEmpty()) layout->addWidget(secondaryLabel(label, block));
    auto* frame = new QFrame(block);
    frame->setAutoFillBackground(true);
    frame->setBackgroundRole(QPalette::AlternateBase);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(10, 10, 10, 10);
    auto* text = selectableLabel(fingerprint, frame);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text->setAccessibleName(label.isEmpty() ? QStringLiteral("Fingerprint") : label);
    text->setAccessibleDescription(fingerprint);
    // A fingerprint has no spaces to break at: let it wrap anywhere rather than widen the sheet.
    text->setWordWrap(true);
    inner->addWidget(text);
    layout->addWidget(frame);
    return block;
}

// Freedesktop names of like meaning, the symbolic form first (Qt 6.4 does not try it itself),
// then the style's own icon so the header is never blank.
QIcon headerIcon(Form form) {
    // The values set here hold for a form that does not replace them: newHostKey changes the name
    // but keeps the information icon as its fallback.
    const char* name = "dialog-password";
    QStyle::StandardPixmap fallback = QStyle::SP_MessageBoxInformation;
    switch (form) {
        case Form::certificate:
            name = "security-medium";
            fallback = QStyle::SP_MessageBoxWarning;
            break;
        case Form::newHostKey:
            name = "security-high";
            break;
        case Form::changedHostKey:
            name = "security-low";
            fallback = QStyle::SP_MessageBoxCritical;
            break;
    }
    return themeIcon(QString::fromLatin1(name), fallback);
}

QWidget* header(Form form, const QString& title, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* symbol = new QLabel(box);
    symbol->setTextFormat(Qt::PlainText);
    symbol->setPixmap(headerIcon(form).pixmap(34, 34));
    // The picture has no text of its own, so it is announced by the title.
    symbol->setAccessibleName(title);
    layout->addWidget(symbol);
    auto* titleLabel = wrappedLabel(title, box);
    titleLabel->setObjectName(QStringLiteral("trustTitle"));
    QFont font = titleLabel->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.35);
    titleLabel->setFont(font);
    layout->addWidget(titleLabel);
    return box;
}

QPushButton* button(const QString& text, const QString& id, bool prominent,
                    const std::function<void()>& action, QWidget* parent) {
    auto* b = new QPushButton(parent);
    // Only the button's face treats "&" as a mnemonic marker, so only that copy is doubled; the
    // accessible name takes the text unchanged.
    b->setText(QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")));
    b->setObjectName(id);
    b->setAccessibleName(text);
    b->setToolTip(text);
    // No button answers Return: the user has to choose one on purpose.
    b->setAutoDefault(false);
    b->setDefault(false);
    b->setMinimumHeight(32);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Prominence is colour only. It does not make the button the default, so Return still picks
    // nothing.
    if (prominent) {
        QPalette palette = b->palette();
        palette.setColor(QPalette::Button, palette.color(QPalette::Highlight));
        palette.setColor(QPalette::ButtonText, palette.color(QPalette::HighlightedText));
        b->setPalette(palette);
    }
    // The handler holds its own copy of the action. Calling an empty std::function would throw, so
    // a button whose action was not set does nothing when pressed.
    QObject::connect(b, &QPushButton::clicked, b, [action] {
        if (action) action();
    });
    return b;
}

}  // namespace

// Both arguments are moved into the members, so the body has to read request_ and actions_; the
// parameters no longer hold anything to rely on.
TrustSheet::TrustSheet(TrustRequest request, TrustSheetActions actions, QWidget* parent)
    : QDialog(parent), request_(std::move(request)), actions_(std::move(actions)) {
    setWindowModality(Qt::WindowModal);
    // The width is fixed and sideways scrolling is off, so long server texts have to wrap. The
    // sheet's content grows downwards instead, where the scroll area takes up what does not fit.
    setFixedWidth(480);
    setMinimumHeight(320);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    auto* column = new QWidget(scroll);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    layout->setAlignment(Qt::AlignTop);

    const Form form = formOf(request_.prompt);
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(10);
    switch (form) {
        case Form::certificate: {
            const auto& cert = std::get<CertificatePrompt>(request_.prompt);
            // The title is set before the header is built, because the header reads it back
            // through windowTitle(), as does the scroll area's accessible name at the end.
            setWindowTitle(QStringLiteral("This server's certificate isn't trusted"));
            layout->addWidget(header(form, windowTitle(), column));
            layout->addWidget(selectableLabel(cert.reason, column));
            layout->addWidget(labelledRow(QStringLiteral("Subject"), cert.subject, column));
            layout->addWidget(labelledRow(QStringLiteral("Issuer"), cert.issuer, column));
            // Without an expiry date the whole row is left out, so the sheet does not show a date
            // it was not given.
            if (cert.notAfterUnix) {
                layout->addWidget(
                    labelledRow(QStringLiteral("Expires"), dateText(cert.notAfterUnix), column));
            }
            layout->addWidget(fingerprintBlock(QStringLiteral("Fingerprint"), cert.sha256, column));
            buttons->addWidget(button(QStringLiteral("Trust this certificate"),
                                      QStringLiteral("trustAccept"), true, actions_.trustAction, column));
            buttons->addWidget(button(QStringLiteral("Cancel"), QStringLiteral("trustCancel"), false,
                                      actions_.cancel, column));
            break;
        }
        case Form::newHostKey: {
            const auto& key = std::get<HostKeyPrompt>(request_.prompt);
            setWindowTitle(QStringLiteral("Check this server's identity"));
            layout->addWidget(header(form, windowTitle(), column));
            // For the host example.org and the algorithm ssh-ed25519 this reads "First connection
            // to example.org. Its ssh-ed25519 key fingerprint is:", which is why the block below
            // it has no caption.
            layout->addWidget(wrappedLabel(QStringLiteral("First connection to ") + request_.host +
                                             QStringLiteral(". Its ") + key.algorithm +
                                             QStringLiteral(" key fingerprint is:"),
                                         column));
            layout->addWidget(fingerprintBlock(QString(), key.sha256, column));
            layout->addWidget(
                wrappedLabel(QStringLiteral("Compare it with the fingerprint from the server's admin."),
                           column));
            buttons->addWidget(button(QStringLiteral("Trust and connect"), QStringLiteral("trustAccept"),
                                      true, actions_.trustAction, column));
            buttons->addWidget(button(QStringLiteral("Cancel"), QStringLiteral("trustCancel"), false,
                                      actions_.cancel, column));
            break;
        }
        case Form::changedHostKey: {
            const auto& key = std::get<HostKeyPrompt>(request_.prompt);
            setWindowTitle(QStringLiteral("This server's identity changed"));
            layout->addWidget(header(form, windowTitle(), column));
            layout->addWidget(wrappedLabel(
                QStringLiteral("The key for ") + request_.host +
                    QStringLiteral(" is not the one you trusted. Someone may be intercepting the "
                                   "connection, or the server was reinstalled. Ask the server's "
                                   "admin before connecting again."),
                column));
            // This form is chosen only when expected is set, so the empty fallback is not reached.
            // The old fingerprint stands above the new one for the user to compare.
            layout->addWidget(
                fingerprintBlock(QStringLiteral("Trusted before"), key.expected.value_or(QString()), column));
            layout->addWidget(fingerprintBlock(
                QStringLiteral("Now presented (") + key.algorithm + QStringLiteral(")"), key.sha256, column));
            // No accept button: a changed key is never trusted from here.
            buttons->addWidget(button(QStringLiteral("Edit site"), QStringLiteral("trustEditSite"), false,
                                      actions_.editSite, column));
            // Cancel is the prominent button in this form, where the other two give that place to
            // accepting. trustAction is not connected to anything here.
            buttons->addWidget(button(QStringLiteral("Cancel"), QStringLiteral("trustCancel"), true,
                                      actions_.cancel, column));
            break;
        }
    }
    layout->addSpacing(4);
    // The switch has filled this layout, but it belongs to no widget until now. As part of the
    // column, the buttons scroll with the text.
    layout->addLayout(buttons);
    scroll->setWidget(column);
    // The scroll area takes the focus when the sheet opens: it reads as the sheet it holds.
    scroll->setAccessibleName(windowTitle());
}

// The base class is not called, so a close request neither hides the sheet nor rejects it. A call
// to close() takes the same path and is refused too, so the owner has to hide or delete the sheet.
void TrustSheet::closeEvent(QCloseEvent* event) {
    // Alt+F4 and the title-bar close: the sheet stays until its owner clears the request.
    event->ignore();
}

}  // namespace olvex::app
