#pragma once

// The app's logo, a square picture compiled into the app: About shows it and the main window takes
// it as its icon.

#include <QIcon>

namespace olvex::app {

[[nodiscard]] QIcon olvexLogo();

}  // namespace olvex::app
