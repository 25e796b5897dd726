#pragma once

// Reads a QR code image the way a phone's camera app would: with zbar, a reader that shares
// nothing with the code that drew it.

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>

#include <string>

namespace velmora::testing {

/// What zbarimg reads from the image at `path`, its line feed removed; empty when it finds
/// nothing.
inline std::string decodeQRCode(const QString& path) {
    QProcess zbar;
    zbar.start("zbarimg", {"--quiet", "--raw", "-Sbinary", path});
    EXPECT_TRUE(zbar.waitForFinished(20000));
    std::string text = zbar.readAllStandardOutput().toStdString();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace velmora::testing
