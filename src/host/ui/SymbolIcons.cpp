/*
 * Turns SVG symbols from the app's resources into coloured images, tray icons and badge styles.
 * statusIcon resolves the tint to a colour once, then has symbolImage render each size in it. A
 * symbol that cannot be loaded comes back as a null image, which statusIcon passes on as a null
 * icon.
 */
#include "host/ui/SymbolIcons.hpp"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

namespace velmora {
namespace {

QString resourcePath(const QString& symbolName) {
    return QStringLiteral(":/velmora/symbols/") + symbolName + QStringLiteral(".svg");
}

}  // namespace

QColor tintColor(SymbolTint tint) {
    switch (tint) {
        case SymbolTint::blue: return QColor(0x0a, 0x84, 0xff);
        case SymbolTint::orange: return QColor(0xff, 0x95, 0x00);
        case SymbolTint::red: return QColor(0xff, 0x3b, 0x30);
        case SymbolTint::none: break;
    }
    return QApplication::palette().color(QPalette::WindowText);
}

QImage symbolImage(const QString& symbolName, int size, const QColor& color) {
    const QString path = resourcePath(symbolName);
    if (symbolName.isEmpty() || !QFile::exists(path)) return {};
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) return {};
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // SourceIn below multiplies the colour by the alpha already in the image, so uninitialised
    // pixels would count as coverage. A half-covered edge pixel ends up as the colour at half
    // opacity.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    // The symbols are drawn in black; keep their coverage and paint it in the wanted colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    return image;
}

QIcon statusIcon(const QString& symbolName, SymbolTint tint, const QString& description) {
    static constexpr int sizes[] = {16, 22, 24, 32, 48};
    const QColor color = tintColor(tint);
    QIcon icon;
    for (const int size : sizes) {
        const QImage image = symbolImage(symbolName, size, color);
        // All or nothing: one size that fails discards those already added.
        if (image.isNull()) return {};
        QImage described = image;
        described.setText(QStringLiteral("Description"), description);
        icon.addPixmap(QPixmap::fromImage(described));
    }
    return icon;
}

// The tint is resolved here, so with none the badge keeps the palette's text colour of this
// moment.
Badge badge(const QString& text, SymbolTint color) {
    QFont font = QApplication::font();
    font.setPixelSize(11);
    font.setBold(true);
    return Badge{text, tintColor(color), font};
}

}  // namespace velmora
