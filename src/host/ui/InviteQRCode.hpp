#pragma once

#include <optional>
#include <string>

#include <QImage>
#include <QPixmap>

namespace velmora {

/// A QR code's modules, one pixel per module, dark modules black, light ones white, without a
/// quiet zone; a null image when libqrencode cannot encode the text.
QImage inviteQRCodeModules(const std::string& text);

/// The invite link as a black-on-white QR code (error correction M, the text's UTF-8 bytes in
/// 8-bit mode) with a quiet zone of 4 modules on every side, each module
/// max(1, floor(2 × points ÷ (modules + 8))) pixels wide, shown at exactly points × points
/// device-independent pixels. None when the code cannot be made. Main thread.
std::optional<QPixmap> makeInviteQRCode(const std::string& text, double points);

}  // namespace velmora
