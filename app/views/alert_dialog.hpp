#pragma once

// A small alert: a bold title, a plain-text message, an optional text field and its buttons.
// Unlike QMessageBox it never guesses rich text, so server and user text shows verbatim, and it
// lets each alert choose which button, if any, answers Return and Escape. It is opened with
// open() and deletes itself once closed; finished() tells the caller it went, by any path.

#include <QDialog>
#include <QString>

#include <functional>

#include "views/text_style.hpp"

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace olvex::app {

class AlertDialog final : public QDialog {
    Q_OBJECT

public:
    enum class Role { normal, destructive, cancel };

    AlertDialog(const QString& title, const QString& message, QWidget* parent = nullptr);

    // Adds a button that runs `action` (may be empty) and then closes the alert. Buttons keep the
    // order they are added in. The first cancel-role button answers Escape.
    QPushButton* addButton(const QString& text, Role role, std::function<void()> action = {});
    // The button that answers Return (and keypad Enter); by default none does.
    void setReturnButton(QPushButton* button);
    // Adds the text field, above the buttons, with its placeholder and starting text.
    QLineEdit* addTextField(const QString& placeholder, const QString& text);

    [[nodiscard]] QLineEdit* textField() const { return field_; }
    [[nodiscard]] QLabel* messageLabel() const { return message_; }
    void setMessage(const QString& message);

    // Opens it window-modal over `parent`'s window, or over the dialog that is up there, so an
    // alert raised while a sheet is open shows above it.
    void present();

    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* message_;
    QLineEdit* field_ = nullptr;
    QDialogButtonBox* buttons_;
    QPushButton* returnButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

}  // namespace olvex::app
