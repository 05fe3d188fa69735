#pragma once

// The breadcrumbs of the folder view: one borderless button per step of the browser model's path,
// the root as a drive symbol, chevrons between them, in a strip that scrolls sideways without
// scroll bars. Each button lists its folder; the last one, the folder shown, lists it again.

#include <QPointer>
#include <QScrollArea>

class QHBoxLayout;
class QToolButton;

namespace olvex::app {

class BrowserModel;

class BreadcrumbBar final : public QScrollArea {
    Q_OBJECT

public:
    explicit BreadcrumbBar(BrowserModel* model, QWidget* parent = nullptr);

    // The button of the folder shown.
    [[nodiscard]] QToolButton* lastCrumb() const { return last_; }

protected:
    bool event(QEvent* event) override;

private:
    void build();
    // Brings the last crumb to the trailing edge, once the new row has its size.
    void scrollToLast();

    QPointer<BrowserModel> model_;
    QWidget* row_ = nullptr;
    QToolButton* last_ = nullptr;
};

}  // namespace olvex::app
