#pragma once

// The placeholder of a pane with nothing to show: a large symbol, a title, an optional
// description and a row of buttons, centred.

#include <QString>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace olvex::app {

class EmptyStateWidget final : public QWidget {
    Q_OBJECT

public:
    // `symbol` is a symbol name as entry_symbols.hpp takes it.
    EmptyStateWidget(const QString& symbol, const QString& title, const QString& description = {},
                     QWidget* parent = nullptr);

    void setContent(const QString& symbol, const QString& title, const QString& description);
    // Adds a button below the description; a prominent one is filled with the accent colour.
    QPushButton* addButton(const QString& text, bool prominent);

    [[nodiscard]] QLabel* titleLabel() const { return title_; }
    [[nodiscard]] QLabel* descriptionLabel() const { return description_; }

    // The placeholder of a search that matched nothing: No Results for “<search>”.
    [[nodiscard]] static QString searchTitle(const QString& search);
    [[nodiscard]] static QString searchDescription();

private:
    QLabel* symbol_;
    QLabel* title_;
    QLabel* description_;
    QHBoxLayout* buttons_;
};

}  // namespace olvex::app
