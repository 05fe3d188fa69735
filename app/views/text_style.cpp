#include "views/text_style.hpp"

#include <QLabel>
#include <QPalette>

namespace olvex::app {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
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
