#pragma once

// A one-line label that shows as much of its text as fits, "…" standing for the rest at the side
// it is told, so a long name or path never widens its column. The text is never read as markup.

#include <QLabel>
#include <QString>

namespace olvex::app {

class ElidedLabel final : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    [[nodiscard]] const QString& fullText() const { return full_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();

    Qt::TextElideMode mode_;
    QString full_;
};

}  // namespace olvex::app
