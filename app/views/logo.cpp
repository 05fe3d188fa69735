#include "views/logo.hpp"

// The resources live in a static library: nothing else refers to them, so the linker would leave
// them out of the program unless their initialiser is called by name.
static void initViewResources() { Q_INIT_RESOURCE(olvex); }

namespace olvex::app {

namespace {
void loadResources() {
    static const bool loaded = (initViewResources(), true);
    (void)loaded;
}
}  // namespace

QIcon olvexLogo() {
    loadResources();
    return QIcon(QStringLiteral(":/olvex/logo.svg"));
}

QIcon bundledSymbol() {
    loadResources();
    return QIcon(QStringLiteral(":/olvex/symbol.svg"));
}

}  // namespace olvex::app
