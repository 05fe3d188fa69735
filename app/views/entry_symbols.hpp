#pragma once

// Icons for the models' symbol names (the macOS system symbol set) from the freedesktop icon
// theme: a theme name of like meaning, its "-symbolic" variant first (Qt 6.4 does not try it by
// itself), else a QStyle icon, else a bundled outline, so an icon is never blank. With no theme set (offscreen), Adwaita.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QStyle>
#include <QString>

class QWidget;

namespace olvex::app {

// The first of the blank-separated theme `names` the theme has, symbolic form first, else the
// style's `fallback`.
[[nodiscard]] QIcon themeIcon(const QString& names, QStyle::StandardPixmap fallback, const QWidget* widget = nullptr);
[[nodiscard]] QIcon symbolIcon(const QString& symbol, const QWidget* widget);
// The same, every opaque pixel painted in `tint`, at `size` pixels square.
// `icon` at `size` pixels square (times `ratio` on a high-density screen), every opaque pixel
// painted in `tint`.
[[nodiscard]] QPixmap tintedPixmap(const QIcon& icon, const QColor& tint, int size, qreal ratio = 1.0);
[[nodiscard]] QIcon tintedSymbolIcon(const QString& symbol, const QColor& tint, int size, const QWidget* widget);

}  // namespace olvex::app
