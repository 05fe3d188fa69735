#pragma once

// The colour roles the item models give their symbols and lines. Colours belong to the views'
// toolkit and palette (Qt Gui, which the models do not link), so a model names the role and the
// view picks the colour: the accent colour, the primary or secondary foreground, or red.

#include <QMetaType>

namespace olvex::app {

enum class Tone { accent, primary, secondary, red };

}  // namespace olvex::app

Q_DECLARE_METATYPE(olvex::app::Tone)
