/*
 * Shows text as given and takes its faded colours from the widget's own palette. setNameText picks
 * the label's format anew on each call, so one label can take plain and escaped names in turn.
 */
#include "views/text_style.hpp"

#include <QLabel>
#include <QPalette>

#include "models/helpers.hpp"

namespace olvex::app {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QString mutedColourName(const QWidget* widget) {
    const QPalette& palette = widget->palette();
    const QColor muted = palette.color(QPalette::PlaceholderText);
    const QColor back = palette.color(QPalette::Window);
    const float a = muted.alphaF();
    // An alpha blend, channel by channel: black at alpha 0.5 over white gives 0.5 each, a mid
    // grey. name() writes no alpha, so without the blend the muted colour would come out at full
    // strength.
    return QColor::fromRgbF(muted.redF() * a + back.redF() * (1 - a), muted.greenF() * a + back.greenF() * (1 - a),
                            muted.blueF() * a + back.blueF() * (1 - a))
        .name();
}

void setNameText(QLabel* label, const QString& text) {
    if (!hasHiddenCharacters(text)) {
        label->setTextFormat(Qt::PlainText);
        label->setText(text);
        return;
    }
    label->setTextFormat(Qt::RichText);
    label->setText(displayNameHtml(text, mutedColourName(label)));
}

QString mnemonicSafe(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

void makeSecondary(QWidget* widget) {
    QPalette palette = widget->palette();
    QColor colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(0.6);
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

}  // namespace olvex::app
