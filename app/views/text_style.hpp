#pragma once

// Small helpers every view uses to show text as given: labels that never read markup, button and
// menu texts whose "&" is not a mnemonic marker, and the faded secondary text level.

#include <QString>

class QLabel;
class QWidget;

namespace olvex::app {

// A label that shows `text` as plain text, never guessed to be rich text.
[[nodiscard]] QLabel* plainLabel(const QString& text, QWidget* parent);
// "&" doubled, so a text shows as given on a button or in a menu.
[[nodiscard]] QString mnemonicSafe(QString text);
// The secondary text level: the widget's text colour, faded.
void makeSecondary(QWidget* widget);

}  // namespace olvex::app
