#pragma once

// Icons for the models' symbol names (the macOS system symbol set) from the freedesktop icon
// theme: a theme name of like meaning, its "-symbolic" variant first (Qt 6.4 does not try it by
// itself), else a QStyle icon, else a bundled outline, so an icon is never blank. With no theme set (offscreen), Adwaita.

#include <QColor>
#include <QIcon>
#include <QStyle>
#include <QString>

class QWidget;

namespace olvex::app {

// The first of the blank-separated theme `names` the theme has, symbolic form first, else the
// style's `fallback`.
[[nodiscard]] QIcon themeIcon(const QString& names, QStyle::StandardPixmap fallback, const QWidget* widget = nullptr);
[[nodiscard]] QIcon symbolIcon(const QString& symbol, const QWidget* widget);
// The same, every opaque pixel painted in `tint`, at `size` pixels square.
[[nodiscard]] QIcon tintedSymbolIcon(const QString& symbol, const QColor& tint, int size, const QWidget* widget);

}  // namespace olvex::app
