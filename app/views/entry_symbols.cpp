/*
 * Turns a symbol name into an icon that can be drawn on any palette. symbolIcon() looks the name
 * up in a fixed table and passes the row's theme names and style fallback to themeIcon(), which
 * sets up the icon search paths on its first call. Symbolic theme icons come back wrapped in an
 * engine that colours them when drawn, while the tinted variants bake a given colour into a
 * pixmap. Both ways of colouring use only the alpha of the icon and discard its own colours.
 */
#include "views/entry_symbols.hpp"

#include <QApplication>
#include <QDir>
#include <QIconEngine>
#include <QPalette>
#include <QPainter>
#include <QPixmap>
#include <QStandardPaths>
#include <QStyle>
#include <QWidget>

#include "views/logo.hpp"

namespace olvex::app {
namespace {

struct Mapping {
    const char* prefix;  // a symbol name, or the start of a family of them ("doc.")
    const char* theme;   // freedesktop names of like meaning, best first, separated by blanks
    // Used when the theme has none of the names above.
    QStyle::StandardPixmap fallback;
};

// Exact names first, then families by their start; the first match wins.
constexpr Mapping mappings[] = {
    // Listing and folder view.
    {"folder.badge.plus", "folder-new", QStyle::SP_FileDialogNewFolder},
    {"folder.fill", "folder", QStyle::SP_DirIcon},
    {"folder", "folder", QStyle::SP_DirIcon},
    {"externaldrive.fill", "drive-harddisk folder-remote", QStyle::SP_DriveHDIcon},
    {"externaldrive.badge.plus", "network-server drive-harddisk", QStyle::SP_DriveNetIcon},
    {"externaldrive.connected.to.line.below.fill", "network-server drive-harddisk", QStyle::SP_DriveNetIcon},
    {"externaldrive", "drive-harddisk folder-remote", QStyle::SP_DriveHDIcon},
    {"chevron.right", "go-next", QStyle::SP_ArrowRight},
    {"exclamationmark.triangle.fill", "dialog-warning", QStyle::SP_MessageBoxWarning},
    {"exclamationmark.octagon.fill", "dialog-error", QStyle::SP_MessageBoxCritical},
    {"exclamationmark.shield.fill", "security-low dialog-warning", QStyle::SP_MessageBoxCritical},
    {"magnifyingglass.circle", "folder-open system-search", QStyle::SP_DirOpenIcon},
    {"magnifyingglass", "edit-find system-search", QStyle::SP_FileDialogContentsView},
    {"wifi.exclamationmark", "network-wireless-offline network-error", QStyle::SP_MessageBoxWarning},
    // Toolbar and menus.
    {"arrow.clockwise", "view-refresh", QStyle::SP_BrowserReload},
    {"plus.square.on.square", "edit-copy", QStyle::SP_FileDialogDetailedView},
    {"plus", "list-add", QStyle::SP_FileDialogNewFolder},
    {"arrow.up.arrow.down", "view-sort-ascending", QStyle::SP_ArrowUp},
    {"arrow.left.arrow.right.circle", "network-transmit-receive", QStyle::SP_DriveNetIcon},
    {"doc.badge.plus", "document-new", QStyle::SP_FileIcon},
    {"arrow.down.circle.fill", "go-down emblem-downloads", QStyle::SP_ArrowDown},
    {"arrow.up.circle.fill", "go-up", QStyle::SP_ArrowUp},
    {"arrow.down.circle", "folder-download go-down", QStyle::SP_ArrowDown},
    {"square.and.arrow.down", "document-save", QStyle::SP_DialogSaveButton},
    {"square.and.arrow.up", "document-send send-to emblem-shared", QStyle::SP_ArrowUp},
    {"pencil", "document-edit", QStyle::SP_FileDialogDetailedView},
    {"info.circle", "help-about dialog-information", QStyle::SP_MessageBoxInformation},
    {"doc.on.clipboard", "edit-paste", QStyle::SP_FileDialogDetailedView},
    {"doc.on.doc", "edit-copy", QStyle::SP_FileDialogDetailedView},
    {"trash", "user-trash", QStyle::SP_TrashIcon},
    // Transfers.
    {"pause.circle", "media-playback-pause", QStyle::SP_MediaPause},
    {"play.circle", "media-playback-start", QStyle::SP_MediaPlay},
    {"xmark.circle", "process-stop window-close", QStyle::SP_DialogCancelButton},
    {"eye", "view-reveal document-print-preview", QStyle::SP_FileDialogContentsView},
    // Sites, keys and trust.
    {"lock.shield.fill", "security-high channel-secure", QStyle::SP_MessageBoxInformation},
    {"lock.open.fill", "changes-allow channel-insecure", QStyle::SP_MessageBoxWarning},
    {"lock.fill", "changes-prevent channel-secure", QStyle::SP_MessageBoxInformation},
    {"key.fill", "dialog-password", QStyle::SP_MessageBoxInformation},
    {"wand.and.stars", "applications-science starred", QStyle::SP_DialogApplyButton},
    {"text.alignleft", "format-justify-left", QStyle::SP_FileDialogDetailedView},
    // Entry kinds.
    {"arrow.up.right", "emblem-symbolic-link", QStyle::SP_FileLinkIcon},
    {"link", "emblem-symbolic-link", QStyle::SP_FileLinkIcon},
    {"photo", "image-x-generic", QStyle::SP_FileIcon},
    {"doc.zipper", "package-x-generic", QStyle::SP_FileIcon},
    {"film", "video-x-generic", QStyle::SP_FileIcon},
    {"video", "video-x-generic", QStyle::SP_FileIcon},
    {"music", "audio-x-generic", QStyle::SP_FileIcon},
    {"doc.text", "text-x-generic", QStyle::SP_FileIcon},
    {"doc.richtext", "x-office-document", QStyle::SP_FileIcon},
    {"chevron.left.forwardslash", "text-x-script", QStyle::SP_FileIcon},
    {"doc", "text-x-generic", QStyle::SP_FileIcon},
    {"questionmark", "dialog-question", QStyle::SP_MessageBoxQuestion},
};

// Looks for an exact match through the whole table before trying prefixes. In the prefix pass the
// table order decides, so a longer prefix must stand before a shorter one: "doc.text.fill" has no
// exact row and stops at "doc.text", which it would never reach if "doc" came earlier. The
// reference returned points to static data and stays valid.
const Mapping& mappingFor(const QString& symbol) {
    for (const Mapping& m : mappings)
        if (symbol == QLatin1String(m.prefix)) return m;
    for (const Mapping& m : mappings)
        if (symbol.startsWith(QLatin1String(m.prefix))) return m;
    // Reached by an unknown or an empty name, as neither starts with a prefix in the table.
    static const Mapping generic{"", "text-x-generic", QStyle::SP_FileIcon};
    return generic;
}

// With no desktop theme (offscreen, or a bare window manager) Qt looks only in its own resources:
// point it at the system's icon folders and use Adwaita, which the app installs.
void useDesktopIconThemes() {
    // The static makes the setup run once per process, at the first icon asked for; later calls
    // cost only the check.
    static const bool done = [] {
        QStringList paths = QIcon::themeSearchPaths();
        for (const QString& base : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
            const QString icons = QDir(base).filePath(QStringLiteral("icons"));
            // Added behind the paths Qt already has, so those keep their precedence; folders that
            // don't exist are left out.
            if (!paths.contains(icons) && QDir(icons).exists()) paths << icons;
        }
        if (!paths.contains(QStringLiteral("/usr/share/icons"))) paths << QStringLiteral("/usr/share/icons");
        QIcon::setThemeSearchPaths(paths);
        // hicolor is the common fallback theme and not a desktop's choice, so it counts as no
        // theme here. A theme the desktop did set is kept.
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
            QIcon::setThemeName(QStringLiteral("Adwaita"));
        return true;
    }();
    (void)done;
}

// A symbolic theme icon is drawn in one dark colour for light backgrounds; GTK recolours it and
// Qt 6.4 does not. This engine paints it in the palette's text colour at the moment it is drawn,
// so it reads on a dark palette too, and fades it when disabled.
class SymbolicEngine final : public QIconEngine {
public:
    explicit SymbolicEngine(QIcon source) : source_(std::move(source)) {}

    // QIcon asks for a clone when it detaches; the source icon is implicitly shared, so the copy
    // is cheap.
    QIconEngine* clone() const override { return new SymbolicEngine(source_); }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        // Draws at the density of the target: a 20 by 20 rect on a device with ratio 2 asks for 40
        // by 40 pixels, which are then fitted into the rect. A painter without a device counts as
        // ratio 1.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QPixmap drawn = scaledPixmap(rect.size(), mode, state, ratio);
        painter->drawPixmap(rect, drawn);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    // The common end of paint() and pixmap(), and the only place where the colour is applied.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        // Asks for the Normal form whatever the mode, because only the shape is taken from the
        // source; the mode acts through the colour chosen below.
        QPixmap pixmap = source_.pixmap(size, scale, QIcon::Normal, state);
        // Read at each call from the application, not from a widget, so a palette set on one
        // widget alone has no effect here.
        const QPalette palette = QApplication::palette();
        // Disabled takes ButtonText from the Disabled group, Selected takes HighlightedText from
        // the Active group, and the other modes take the Active ButtonText.
        const QPalette::ColorGroup group = mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active;
        const QPalette::ColorRole role = mode == QIcon::Selected ? QPalette::HighlightedText : QPalette::ButtonText;
        QPainter painter(&pixmap);
        // SourceIn multiplies the fill by the alpha already in the pixmap: transparent pixels stay
        // transparent and smoothed edges stay smooth.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), palette.color(group, role));
        return pixmap;
    }

    // Recolouring changes no sizes, so size questions go straight to the source.
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return source_.actualSize(size, mode, state);
    }

    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return source_.availableSizes(mode, state);
    }

private:
    QIcon source_;
};

}  // namespace

QIcon themeIcon(const QString& names, QStyle::StandardPixmap fallback, const QWidget* widget) {
    useDesktopIconThemes();
    // Qt 6.4 does not try the symbolic form by itself.
    for (const QString& name : names.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // Both forms of one name come before the next name: "security-low dialog-warning" tries
        // security-low-symbolic, security-low, dialog-warning-symbolic, then dialog-warning.
        for (const QString& candidate : {name + QStringLiteral("-symbolic"), name}) {
            QIcon icon = QIcon::fromTheme(candidate);
            if (icon.isNull()) continue;
            // Only symbolic icons get the engine, since it would flatten a full-colour icon to a
            // one-colour silhouette. The QIcon takes ownership of the new engine.
            return candidate.endsWith(QLatin1String("-symbolic")) ? QIcon(new SymbolicEngine(icon)) : icon;
        }
    }
    // Also reached with an empty name list; the widget's own style goes before the application's.
    QStyle* style = widget ? widget->style() : QApplication::style();
    QIcon icon = style->standardIcon(fallback, nullptr, widget);
    return icon.isNull() ? bundledSymbol() : icon;
}

QIcon symbolIcon(const QString& symbol, const QWidget* widget) {
    const Mapping& m = mappingFor(symbol);
    return themeIcon(QLatin1String(m.theme), m.fallback, widget);
}

QPixmap tintedPixmap(const QIcon& icon, const QColor& tint, int size, qreal ratio) {
    // A size of 64 with ratio 2 asks for 128 by 128 pixels.
    QPixmap pixmap = icon.pixmap(QSize(size, size), ratio);
    // Keep the shape (alpha), take the colour.
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), tint);
    return pixmap;
}

// The result holds one pixmap, made at ratio 1 with the tint fixed in it. It doesn't follow later
// palette changes, so a caller that wants a new colour has to ask again.
QIcon tintedSymbolIcon(const QString& symbol, const QColor& tint, int size, const QWidget* widget) {
    return QIcon(tintedPixmap(symbolIcon(symbol, widget), tint, size));
}

}  // namespace olvex::app
