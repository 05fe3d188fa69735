/*
 * Assembles an alert in steps: the constructor lays out a heading, a message and an empty button
 * row, callers add buttons and perhaps a text field, and present() comes last. A click runs the
 * button's action and then closes the dialog, which deletes itself, so the button and field
 * pointers handed out die with it. Each button finishes with Accepted, cancel included, so the
 * choice is told by the action and not by the result code.
 */
#include "views/alert_dialog.hpp"

#include "models/helpers.hpp"
#include <QApplication>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace olvex::app {

AlertDialog::AlertDialog(const QString& title, const QString& message, QWidget* parent) : QDialog(parent) {
    // Closing deletes the dialog, so it must be created with new.
    setAttribute(Qt::WA_DeleteOnClose);
    // Titles and messages often hold a server's name: its hidden characters show as escapes.
    setWindowTitle(displayName(title));
    setAccessibleName(title);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(10);

    auto* heading = new QLabel(this);
    setNameText(heading, title);
    heading->setWordWrap(true);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setAccessibleName(title);
    layout->addWidget(heading);

    message_ = new QLabel(this);
    message_->setWordWrap(true);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(message_);
    setMessage(message);

    buttons_ = new QDialogButtonBox(this);
    layout->addWidget(buttons_);
    setMinimumWidth(320);
}

void AlertDialog::setMessage(const QString& message) {
    setNameText(message_, message);
    message_->setAccessibleName(message);
    // A hidden label takes no room in the layout, so an empty message leaves no gap.
    message_->setVisible(!message.isEmpty());
}

QPushButton* AlertDialog::addButton(const QString& text, Role role, std::function<void()> action) {
    const auto boxRole = role == Role::destructive ? QDialogButtonBox::DestructiveRole
                         : role == Role::cancel    ? QDialogButtonBox::RejectRole
                                                   : QDialogButtonBox::AcceptRole;
    auto* button = buttons_->addButton(mnemonicSafe(text), boxRole);
    // No button answers Return until setReturnButton names one.
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setAccessibleName(text);
    // The first cancel button is the one Escape presses; later ones do not replace it.
    if (role == Role::cancel && !cancelButton_) cancelButton_ = button;
    connect(button, &QPushButton::clicked, this, [this, action = std::move(action)] {
        // Runs before done(), so the action can still read the text field. It must not delete the
        // dialog, which is used right after.
        if (action) action();
        done(QDialog::Accepted);
    });
    return button;
}

void AlertDialog::setReturnButton(QPushButton* button) {
    if (returnButton_) returnButton_->setDefault(false);
    returnButton_ = button;
    if (button) button->setDefault(true);
}

QLineEdit* AlertDialog::addTextField(const QString& placeholder, const QString& text) {
    if (!field_) {
        field_ = new QLineEdit(this);
        // The heading is at 0 and the message at 1, so 2 puts the field above the buttons. A later
        // call reuses the field and replaces its text.
        static_cast<QVBoxLayout*>(layout())->insertWidget(2, field_);
    }
    field_->setPlaceholderText(placeholder);
    field_->setAccessibleName(placeholder);
    field_->setText(text);
    field_->setFocus();
    return field_;
}

void AlertDialog::present() {
    QWidget* over = parentWidget() ? parentWidget()->window() : nullptr;
    // Another active modal window would block an alert opened beneath it, so the alert goes over
    // that one instead.
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != this) over = modal;
    // The flags are passed again because setParent() without them would turn the dialog into an
    // embedded child.
    if (over && over != parentWidget()) setParent(over, windowFlags());
    setWindowModality(Qt::WindowModal);
    open();
    if (field_) field_->setFocus();
}

// Escape presses the cancel button; with none it does nothing, like a close from the title bar.
void AlertDialog::reject() {
    // A click, unlike a direct done(), also runs the cancel action.
    if (cancelButton_) cancelButton_->click();
}

void AlertDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (returnButton_ && returnButton_->isEnabled()) returnButton_->click();
        // Accepted even when nothing was pressed, so QDialog's own Return handling never runs.
        // Escape goes on to it and reaches reject().
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace olvex::app
