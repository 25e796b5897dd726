/*
 * Turns the invite link into a QR pixmap in two steps: inviteQRCodeModules has libqrencode encode
 * the bytes and draws one pixel per module, then makeInviteQRCode enlarges that grid by a whole
 * factor inside a white margin. A failure in either step gives an empty result.
 */
#include "host/ui/InviteQRCode.hpp"

#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace velmora {
namespace {

struct FreeQRcode {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr int quietZoneModules = 4;

}  // namespace

QImage inviteQRCodeModules(const std::string& text) {
    // encodeData takes the bytes as they are: 8-bit mode, no interpretation of the text.
    std::unique_ptr<QRcode, FreeQRcode> code(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
    // Null means the library could not encode the text, for instance because it is too long.
    if (!code || code->width <= 0) return {};
    const int width = code->width;
    QImage modules(width, width, QImage::Format_Grayscale8);
    for (int y = 0; y < width; ++y) {
        auto* row = modules.scanLine(y);
        for (int x = 0; x < width; ++x) {
            // Bit 0 of each byte is the module's colour: 1 is dark.
            row[x] = (code->data[y * width + x] & 1) ? 0 : 255;
        }
    }
    return modules;
}

std::optional<QPixmap> makeInviteQRCode(const std::string& text, double points) {
    // Written this way, the test also rejects NaN.
    if (!(points > 0)) return std::nullopt;
    const QImage modules = inviteQRCodeModules(text);
    if (modules.isNull()) return std::nullopt;
    const int width = modules.width();
    // For 29 modules at 240 points: floor(480 ÷ 37) = 12, so the side is 37 × 12 = 444 pixels. The
    // minimum of 1 keeps very small sizes drawable.
    const int moduleSize =
        std::max(1, static_cast<int>(std::floor(2.0 * points / (width + 2 * quietZoneModules))));
    const int side = (width + 2 * quietZoneModules) * moduleSize;

    QImage image(side, side, QImage::Format_Grayscale8);
    if (image.isNull()) return std::nullopt;
    image.fill(255);
    const int offset = quietZoneModules * moduleSize;
    // Nearest-neighbour scaling by hand: every module is a solid moduleSize square.
    for (int y = 0; y < width; ++y) {
        const auto* source = modules.constScanLine(y);
        for (int dy = 0; dy < moduleSize; ++dy) {
            auto* row = image.scanLine(offset + y * moduleSize + dy);
            for (int x = 0; x < width; ++x) {
                std::fill_n(row + offset + x * moduleSize, moduleSize, source[x]);
            }
        }
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    if (pixmap.isNull()) return std::nullopt;
    // In the same example the ratio is 444 ÷ 240 = 1.85, which shows 444 pixels as 240 points.
    pixmap.setDevicePixelRatio(side / points);
    return pixmap;
}

}  // namespace velmora
