// The invite QR code as a phone camera reads it: decoded by zbar from the pixels.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include "host/ui/InviteQRCode.hpp"
#include "host/ui/QRCodeReader.hpp"

namespace velmora {
namespace {

// Draws invite QR codes and checks them in two ways: by decoding the saved picture with zbar, and
// by measuring its pixels. The suite makes one Qt application, since pixmaps need one, and each
// test then calls makeInviteQRCode and hands the result to the helpers here. The measurements rest
// on one sum: the code's modules plus 4 white ones on each side, times a whole number of pixels
// per module.
class InviteQRCodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Qt allows only one application object per process, so one made by another suite is
        // reused.
        if (QCoreApplication::instance()) return;
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Qt keeps references to argc and argv for as long as the application lives, so they are
        // static. The application is never deleted and lasts until the process ends.
        static int argc = 1;
        static char name[] = "host_ui_qr_tests";
        static char* argv[] = {name, nullptr};
        new QGuiApplication(argc, argv);
    }

    /// What zbarimg reads from the image, its line feed removed; empty when it finds nothing.
    std::string decode(const QPixmap& pixmap) {
        const QString path = directory.filePath("code.png");
        EXPECT_TRUE(pixmap.toImage().save(path, "PNG"));
        return velmora::testing::decodeQRCode(path);
    }

    /// The side of one module in pixels: the top-left finder pattern is 7 dark modules wide.
    static int moduleSize(const QImage& image) {
        // Measures the first unbroken dark run in the topmost dark row. That run is the upper edge
        // of the finder pattern: 84 pixels wide gives 84 / 7 = 12.
        int first = -1;
        int last = -1;
        const int y = firstDarkRow(image);
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(image.pixel(x, y)) < 128) {
                if (first < 0) first = x;
                last = x;
            } else if (first >= 0) {
                break;
            }
        }
        return (last - first + 1) / 7;
    }

    static int firstDarkRow(const QImage& image) {
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (qGray(image.pixel(x, y)) < 128) return y;
            }
        }
        return -1;
    }

    /// Whether every pixel within `band` pixels of the border is white.
    static bool borderIsWhite(const QImage& image, int band) {
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const bool inBand =
                    x < band || y < band || x >= image.width() - band || y >= image.height() - band;
                if (inBand && image.pixel(x, y) != qRgb(255, 255, 255)) return false;
            }
        }
        return true;
    }

    // A new directory for each test, removed with its files afterwards, so code.png never comes
    // from another test.
    QTemporaryDir directory;
};

TEST_F(InviteQRCodeTest, DecodesToExactlyTheInviteLink) {
    // The second link carries percent escapes and a custom scheme, which must come back unchanged.
    for (const std::string link :
         {"https://velmora.app/join?code=ABC123",
          "velmora://join?code=XYZ789&relay=ws%3A%2F%2F127.0.0.1%3A9000"}) {
        const auto pixmap = makeInviteQRCode(link, 240);
        ASSERT_TRUE(pixmap.has_value());
        EXPECT_EQ(decode(*pixmap), link);
    }
}

TEST_F(InviteQRCodeTest, A29ModuleCodeAt240PointsIs444PixelsShownAt240) {
    const std::string link = "https://velmora.app/join?code=ABC123";
    ASSERT_EQ(inviteQRCodeModules(link).width(), 29);
    const auto pixmap = makeInviteQRCode(link, 240);
    ASSERT_TRUE(pixmap.has_value());
    // 29 modules and 8 of margin make 37. At two pixels per point, 480 / 37 rounds down to 12
    // pixels per module, and 37 × 12 = 444.
    EXPECT_EQ(pixmap->size(), QSize(444, 444));
    EXPECT_EQ(pixmap->deviceIndependentSize(), QSizeF(240, 240));
    const QImage image = pixmap->toImage();
    EXPECT_EQ(moduleSize(image), 12);
    // Quiet zone: 4 white modules on every side, and the code begins right after it.
    EXPECT_TRUE(borderIsWhite(image, 4 * 12));
    EXPECT_EQ(firstDarkRow(image), 4 * 12);
    EXPECT_LT(qGray(image.pixel(4 * 12, 4 * 12)), 128);
    // The last dark column is 444 - 48 - 1 = 395, just inside the right margin.
    EXPECT_LT(qGray(image.pixel(444 - 4 * 12 - 1, 4 * 12)), 128);  // top-right finder
    EXPECT_LT(qGray(image.pixel(4 * 12, 444 - 4 * 12 - 1)), 128);  // bottom-left finder
}

TEST_F(InviteQRCodeTest, ALongLinkAtASmallSizeStillUsesOnePixelPerModule) {
    const std::string link = "https://velmora.app/join?code=ABC123&note=" + std::string(400, 'x');
    const int modules = inviteQRCodeModules(link).width();
    // Makes sure the link is long enough for the case under test; with 80 or fewer modules in
    // total, the ordinary sum would already give one pixel.
    ASSERT_GT(modules + 8, 2 * 40);  // floor(2 × 40 ÷ (w + 8)) would be 0
    const auto pixmap = makeInviteQRCode(link, 40);
    ASSERT_TRUE(pixmap.has_value());
    // At one pixel per module the image has more pixels than 2 × 40, yet it is still shown at 40
    // points: only its pixel ratio changes.
    EXPECT_EQ(pixmap->width(), modules + 8);
    EXPECT_EQ(pixmap->deviceIndependentSize(), QSizeF(40, 40));
    EXPECT_TRUE(borderIsWhite(pixmap->toImage(), 4));
    EXPECT_EQ(firstDarkRow(pixmap->toImage()), 4);
    // zbar needs more than one pixel per module: enlarge without smoothing, as a screen would.
    const QImage image = pixmap->toImage();
    EXPECT_EQ(decode(QPixmap::fromImage(
                  image.scaled(image.size() * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation))),
              link);
}

TEST_F(InviteQRCodeTest, TheImageIsExactlyPointsByPointsAndModulesAreBlackOnWhite) {
    const std::string link = "https://velmora.app/join?code=ABC123";
    for (const double points : {240.0, 100.0, 57.5, 13.0, 333.3}) {
        const auto pixmap = makeInviteQRCode(link, points);
        ASSERT_TRUE(pixmap.has_value()) << points;
        EXPECT_EQ(pixmap->deviceIndependentSize(), QSizeF(points, points)) << points;
        // For 100 points, 200 / 37 gives 5 pixels and an image 185 wide; for 13 points, 26 / 37
        // gives 0, which is raised to 1, so 37 wide.
        const int expectedModule = std::max(1, static_cast<int>(std::floor(2 * points / 37)));
        EXPECT_EQ(pixmap->width(), 37 * expectedModule) << points;
        const QImage image = pixmap->toImage();
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                // A single grey pixel would mean the code was smoothed or scaled by a fraction.
                ASSERT_TRUE(pixel == qRgb(0, 0, 0) || pixel == qRgb(255, 255, 255)) << points;
            }
        }
    }
}

TEST_F(InviteQRCodeTest, NothingToEncodeGivesNoImage) {
    EXPECT_FALSE(makeInviteQRCode("", 240).has_value());
    EXPECT_FALSE(makeInviteQRCode("https://velmora.app/join?code=ABC123", 0).has_value());
    // Past the largest code's capacity.
    EXPECT_FALSE(makeInviteQRCode(std::string(4000, 'x'), 240).has_value());
}

}  // namespace
}  // namespace velmora
