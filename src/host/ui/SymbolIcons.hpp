#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QString>

namespace velmora {

/// The fixed colours of tinted symbols and badges.
enum class SymbolTint { none, blue, orange, red };

/// The colour of a tint; for `none`, the palette's text colour (what a template image follows).
QColor tintColor(SymbolTint tint);

/// A symbol shipped with the app (an SVG in the app's resources) drawn at `size` × `size`
/// pixels in `color`; a null image when the app has no symbol of that name. Main thread.
QImage symbolImage(const QString& symbolName, int size, const QColor& color);

/// The symbol as an icon with pixmaps from 16 to 48 px: in the tint's fixed colour, or for
/// `none` a template that follows the palette's text colour. A null icon when the app has no
/// symbol of that name. `description` travels with the images (as their "Description" text);
/// the tray item also shows it as its tool tip. Main thread.
QIcon statusIcon(const QString& symbolName, SymbolTint tint, const QString& description);

/// A badge shown with the menu-bar item: its text (beginning with a space), colour and font
/// (the small system font, bold).
struct Badge {
    QString text;
    QColor color;
    QFont font;
};

/// The badge for `text` in `color`. Main thread.
Badge badge(const QString& text, SymbolTint color);

}  // namespace velmora
