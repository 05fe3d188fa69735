#pragma once

// The app's logo, a square picture compiled into the app: About shows it and the main window takes
// it as its icon.

#include <QIcon>

namespace olvex::app {

[[nodiscard]] QIcon olvexLogo();
// A plain outline, the last resort of the symbol lookup, so no icon is ever blank.
[[nodiscard]] QIcon bundledSymbol();

}  // namespace olvex::app
