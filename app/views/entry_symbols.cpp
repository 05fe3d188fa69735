#include "views/entry_symbols.hpp"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QWidget>

namespace olvex::app {
namespace {

struct Mapping {
    const char* prefix;  // a symbol name, or the start of a family of them ("doc.")
    const char* theme;
    QStyle::StandardPixmap fallback;
};

// Exact names first, then families by their start; the first match wins.
constexpr Mapping mappings[] = {
    {"folder.badge.plus", "folder-new", QStyle::SP_FileDialogNewFolder},
    {"folder", "folder", QStyle::SP_DirIcon},
    {"arrow.down.circle", "folder-download", QStyle::SP_ArrowDown},
    {"pencil", "document-edit", QStyle::SP_FileDialogDetailedView},
    {"info.circle", "dialog-information", QStyle::SP_MessageBoxInformation},
    {"doc.on.doc", "edit-copy", QStyle::SP_FileDialogDetailedView},
    {"trash", "user-trash", QStyle::SP_TrashIcon},
    {"chevron.right", "go-next", QStyle::SP_ArrowRight},
    {"arrow.up.right", "emblem-symbolic-link", QStyle::SP_FileLinkIcon},
    {"link", "emblem-symbolic-link", QStyle::SP_FileLinkIcon},
    {"photo", "image-x-generic", QStyle::SP_FileIcon},
    {"doc.zipper", "package-x-generic", QStyle::SP_FileIcon},
    {"film", "video-x-generic", QStyle::SP_FileIcon},
    {"music", "audio-x-generic", QStyle::SP_FileIcon},
    {"doc.text", "text-x-generic", QStyle::SP_FileIcon},
    {"doc.richtext", "x-office-document", QStyle::SP_FileIcon},
    {"chevron.left.forwardslash", "text-x-script", QStyle::SP_FileIcon},
    {"doc", "text-x-generic", QStyle::SP_FileIcon},
    {"questionmark", "dialog-question", QStyle::SP_MessageBoxQuestion},
};

const Mapping& mappingFor(const QString& symbol) {
    for (const Mapping& m : mappings)
        if (symbol == QLatin1String(m.prefix)) return m;
    for (const Mapping& m : mappings)
        if (symbol.startsWith(QLatin1String(m.prefix))) return m;
    static const Mapping generic{"", "text-x-generic", QStyle::SP_FileIcon};
    return generic;
}

}  // namespace

QIcon symbolIcon(const QString& symbol, const QWidget* widget) {
    if (QIcon::themeName().isEmpty()) QIcon::setThemeName(QStringLiteral("Adwaita"));
    const Mapping& m = mappingFor(symbol);
    const QString name = QLatin1String(m.theme);
    for (const QString& candidate : {name + QStringLiteral("-symbolic"), name}) {
        QIcon icon = QIcon::fromTheme(candidate);
        if (!icon.isNull()) return icon;
    }
    QStyle* style = widget ? widget->style() : QApplication::style();
    return style->standardIcon(m.fallback, nullptr, widget);
}

QIcon tintedSymbolIcon(const QString& symbol, const QColor& tint, int size, const QWidget* widget) {
    QPixmap pixmap = symbolIcon(symbol, widget).pixmap(size, size);
    {
        // Keep the shape (alpha), take the colour.
        QPainter painter(&pixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), tint);
    }
    return QIcon(pixmap);
}

}  // namespace olvex::app
