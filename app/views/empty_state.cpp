/*
 * Builds a centred column of symbol, title, description and buttons. The constructor creates the
 * widgets once and fills them through setContent(), which can be called again later to change the
 * texts and symbol without touching the buttons.
 */
#include "views/empty_state.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "views/alert_dialog.hpp"
#include "views/entry_symbols.hpp"

namespace olvex::app {

EmptyStateWidget::EmptyStateWidget(const QString& symbol, const QString& title, const QString& description,
                                   QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    // Pairs with the stretch at the end of the layout to centre the column vertically.
    layout->addStretch(1);

    symbol_ = new QLabel(this);
    symbol_->setAlignment(Qt::AlignCenter);
    layout->addWidget(symbol_);

    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    QFont titleFont = title_->font();
    // A 10 point base font gives a 13 point title.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setBold(true);
    title_->setFont(titleFont);
    layout->addWidget(title_);

    description_ = new QLabel(this);
    description_->setTextFormat(Qt::PlainText);
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    description_->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(description_);

    buttons_ = new QHBoxLayout;
    buttons_->setSpacing(8);
    // Two stretches, one for each side: addButton() inserts between them, which keeps the row
    // centred.
    buttons_->addStretch(1);
    buttons_->addStretch(1);
    layout->addLayout(buttons_);
    layout->addStretch(1);

    setContent(symbol, title, description);
}

void EmptyStateWidget::setContent(const QString& symbol, const QString& title, const QString& description) {
    symbol_->setPixmap(tintedSymbolIcon(symbol, palette().color(QPalette::PlaceholderText), 64, this).pixmap(64, 64));
    title_->setText(title);
    title_->setAccessibleName(title);
    description_->setText(description);
    description_->setAccessibleName(description);
    // Hidden when empty, so it takes no space in the column.
    description_->setVisible(!description.isEmpty());
}

QPushButton* EmptyStateWidget::addButton(const QString& text, bool prominent) {
    auto* button = new QPushButton(mnemonicSafe(text), this);
    // Screen readers get the text as passed in, not the form prepared for the button face.
    button->setAccessibleName(text);
    if (prominent) {
        button->setStyleSheet(QStringLiteral("QPushButton { background-color: palette(highlight); "
                                             "color: palette(highlighted-text); border-radius: 5px; "
                                             "padding: 4px 14px; }"));
    }
    // Inserts before the last stretch: the first button goes to index 1 of 2 items, the next to
    // index 2 of 3, so buttons stand in the order they were added.
    buttons_->insertWidget(buttons_->count() - 1, button);
    return button;
}

QString EmptyStateWidget::searchTitle(const QString& search) {
    return QStringLiteral("No Results for \u201C%1\u201D").arg(search);
}

QString EmptyStateWidget::searchDescription() { return QStringLiteral("Check the spelling or try a new search."); }

}  // namespace olvex::app
