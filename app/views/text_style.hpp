#pragma once

// Small helpers every view uses to show text as given: labels that never read markup, button and
// menu texts whose "&" is not a mnemonic marker, and the faded secondary text level.

#include <QString>

class QLabel;
class QWidget;

namespace olvex::app {

// A label that shows `text` as plain text, never guessed to be rich text.
[[nodiscard]] QLabel* plainLabel(const QString& text, QWidget* parent);
// The placeholder text colour of `widget`'s palette, made opaque over its window colour, as CSS
// "#rrggbb": the muted colour of the escapes in a name.
[[nodiscard]] QString mutedColourName(const QWidget* widget);
// Shows a text that holds a server's name in `label`: as plain text, except that the characters a
// label must not hide (displayName, models/helpers.hpp) show as escapes in a muted colour.
void setNameText(QLabel* label, const QString& text);
// "&" doubled, so a text shows as given on a button or in a menu.
[[nodiscard]] QString mnemonicSafe(QString text);
// The secondary text level: the widget's text colour, faded.
void makeSecondary(QWidget* widget);

}  // namespace olvex::app
