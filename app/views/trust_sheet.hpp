// The sheet that asks whether to trust a server on first use: a new host key, a changed host key
// or a refused certificate. It only presents the request and calls the action a button stands for;
// its owner clears the request, which closes it. Nothing else closes it: Escape, Alt+F4 and the
// title-bar close are ignored, and no button is the default, so Return does nothing either.
#pragma once

#include <QDialog>

#include <functional>

#include "models/browser_model.hpp"

class QCloseEvent;

namespace olvex::app {

struct TrustSheetActions {
    std::function<void()> trustAction;  // accept the key or certificate and connect again
    std::function<void()> cancel;       // refuse and close
    std::function<void()> editSite;     // close and open the site editor
};

class TrustSheet final : public QDialog {
    Q_OBJECT

public:
    TrustSheet(TrustRequest request, TrustSheetActions actions, QWidget* parent = nullptr);

    [[nodiscard]] const TrustRequest& request() const { return request_; }

    // Dismissal belongs to the owner alone.
    void reject() override {}

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    TrustRequest request_;
    TrustSheetActions actions_;
};

}  // namespace olvex::app
