// The per-network look: names, suffixes, the corner badge and the hue shift.

#include <qt/networkstyle.h>
#include <qt/test/guitests.h>

#include <QPixmap>
#include <QTest>

#include <cstdlib>
#include <memory>

namespace {
QImage IconImage(const QIcon& icon)
{
    return icon.pixmap(256, 256).toImage().convertToFormat(QImage::Format_ARGB32);
}

/** The stored image as an icon shows it, through the same pixmap conversions. */
QImage StoredIcon()
{
    return IconImage(QIcon(QPixmap(QStringLiteral(":/icons/vorlane"))));
}

const QRgb BADGE{qRgba(0, 31, 92, 255)};
} // namespace

Q_DECLARE_METATYPE(ChainType)

class NetworkStyleTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void table_data()
    {
        QTest::addColumn<ChainType>("chain");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("main") << ChainType::MAIN << "Halmiret-Qt" << "";
        QTest::newRow("test") << ChainType::TESTNET << "Halmiret-Qt-testnet" << "[test]";
        QTest::newRow("testnet4") << ChainType::TESTNET4 << "Halmiret-Qt-testnet4" << "[testnet4]";
        QTest::newRow("signet") << ChainType::SIGNET << "Halmiret-Qt-signet" << "[signet]";
        QTest::newRow("regtest") << ChainType::REGTEST << "Halmiret-Qt-regtest" << "[regtest]";
    }
    void table()
    {
        QFETCH(ChainType, chain);
        QFETCH(QString, name);
        QFETCH(QString, suffix);
        std::unique_ptr<NetworkStyle> style{NetworkStyle::forChain(chain)};
        QVERIFY(style);
        QCOMPARE(style->applicationName(), name);
        QCOMPARE(style->titleSuffix(), suffix);
        QCOMPARE(style->titleAddText(), suffix);
        QCOMPARE(IconImage(style->trayAndWindowIcon()), IconImage(style->windowIcon()));
        QCOMPARE(IconImage(style->applicationIcon()).size(), QSize(256, 256));
    }

    void mainKeepsTheStoredIcon()
    {
        std::unique_ptr<NetworkStyle> style{NetworkStyle::forChain(ChainType::MAIN)};
        QCOMPARE(IconImage(style->applicationIcon()), StoredIcon());
        QCOMPARE(IconImage(style->windowIcon()), StoredIcon());
    }

    void testNetworksCarryTheBadge()
    {
        const QImage stored = StoredIcon();
        for (const ChainType chain : {ChainType::TESTNET, ChainType::TESTNET4}) {
            std::unique_ptr<NetworkStyle> style{NetworkStyle::forChain(chain)};
            const QImage icon = IconImage(style->trayAndWindowIcon());
            // The triangle's corners lie on the centres of the last row and column, so the
            // corner pixel and points well inside the 115-pixel legs are the badge colour...
            QCOMPARE(icon.pixel(254, 254), BADGE);
            QCOMPARE(icon.pixel(254, 254 - 100), BADGE);
            QCOMPARE(icon.pixel(254 - 100, 254), BADGE);
            QCOMPARE(icon.pixel(240, 240), BADGE);
            // ...and beyond them the stored image is untouched, colours included.
            QCOMPARE(icon.pixel(255, 255 - 125), stored.pixel(255, 255 - 125));
            QCOMPARE(icon.pixel(255 - 125, 255), stored.pixel(255 - 125, 255));
            QCOMPARE(icon.pixel(150, 150), stored.pixel(150, 150));
            QCOMPARE(icon.pixel(128, 60), stored.pixel(128, 60));
        }
    }

    void hueShift()
    {
        // Four pixels: a red-purple of hue 350, a grey, one whose saturation equals the
        // reduction, and a fully transparent one.
        QImage image(2, 2, QImage::Format_ARGB32);
        image.setPixel(0, 0, QColor::fromHsl(350, 200, 128, 200).rgba());
        image.setPixel(1, 0, qRgba(100, 100, 100, 255));
        image.setPixel(0, 1, QColor::fromHsl(90, 30, 128, 255).rgba());
        image.setPixel(1, 1, qRgba(10, 200, 30, 0));
        const QImage before = image;
        const QImage after = NetworkStyle::ProcessImage(image, 160, 30, false);

        int h, s, l, a;
        QColor(QColor::fromRgba(after.pixel(0, 0))).getHsl(&h, &s, &l, &a);
        int h0, s0, l0, a0;
        QColor(QColor::fromRgba(before.pixel(0, 0))).getHsl(&h0, &s0, &l0, &a0);
        QVERIFY2(std::abs(h - 150) <= 2, qPrintable(QString::number(h)));
        QVERIFY2(std::abs(s - (s0 - 30)) <= 2, qPrintable(QString::number(s)));
        QVERIFY(std::abs(l - l0) <= 1);
        QCOMPARE(a, 200);
        QCOMPARE(after.pixel(1, 0), before.pixel(1, 0));
        QColor(QColor::fromRgba(after.pixel(0, 1))).getHsl(&h, &s, &l, &a);
        QColor(QColor::fromRgba(before.pixel(0, 1))).getHsl(&h0, &s0, &l0, &a0);
        QCOMPARE(s, s0);
        QVERIFY(std::abs(h - (h0 + 160) % 360) <= 2);
        QCOMPARE(qAlpha(after.pixel(1, 1)), 0);

        // Both numbers must be non-zero for the recolouring, and nothing else happens then.
        QCOMPARE(NetworkStyle::ProcessImage(image, 160, 0, false), image);
        QCOMPARE(NetworkStyle::ProcessImage(image, 0, 30, false), image);
    }

    void regtestTint()
    {
        std::unique_ptr<NetworkStyle> regtest{NetworkStyle::forChain(ChainType::REGTEST)};
        QColor colour = QColor::fromHsl(350, 200, 100, 77);
        const QColor copy = regtest->tintColor(colour);
        QCOMPARE(copy, colour);
        QCOMPARE(colour.hslHue(), 150);
        QCOMPARE(colour.hslSaturation(), 170);
        QCOMPARE(colour.lightness(), 100);
        QCOMPARE(colour.alpha(), 77);
        QColor grey(90, 90, 90);
        regtest->tintColor(grey);
        QCOMPARE(grey.rgb(), QColor(90, 90, 90).rgb());

        std::unique_ptr<NetworkStyle> main{NetworkStyle::forChain(ChainType::MAIN)};
        QColor unchanged = QColor::fromRgb(12, 34, 56, 78);
        QCOMPARE(main->tintColor(unchanged).rgba(), QColor::fromRgb(12, 34, 56, 78).rgba());
    }

    void smallBadges()
    {
        // At 17 pixels the leg is 7 and painting is not antialiased: every pixel is either
        // untouched or exactly the badge colour.
        QImage small(17, 17, QImage::Format_ARGB32);
        small.fill(qRgba(255, 255, 255, 255));
        const QImage badged = NetworkStyle::ProcessImage(small, 0, 0, true);
        // Sampled at pixel centres, the 7-pixel legs from (16, 16) cover six pixels each.
        QCOMPARE(badged.pixel(15, 15), BADGE);
        QCOMPARE(badged.pixel(15, 10), BADGE);
        QCOMPARE(badged.pixel(10, 15), BADGE);
        QCOMPARE(badged.pixel(15, 9), qRgba(255, 255, 255, 255));
        QCOMPARE(badged.pixel(9, 15), qRgba(255, 255, 255, 255));
        QCOMPARE(badged.pixel(16, 16), qRgba(255, 255, 255, 255));
        for (int y = 0; y < 17; ++y) {
            for (int x = 0; x < 17; ++x) QVERIFY(badged.pixel(x, y) == BADGE || badged.pixel(x, y) == qRgba(255, 255, 255, 255));
        }
        // From 48 pixels on the edge is antialiased: some pixel is a blend.
        QImage larger(48, 48, QImage::Format_ARGB32);
        larger.fill(qRgba(255, 255, 255, 255));
        const QImage smooth = NetworkStyle::ProcessImage(larger, 0, 0, true);
        bool blended = false;
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 48; ++x) blended |= smooth.pixel(x, y) != BADGE && smooth.pixel(x, y) != qRgba(255, 255, 255, 255);
        }
        QVERIFY(blended);
        QCOMPARE(smooth.pixel(46, 30), BADGE); // leg 21: the edge runs through x + y = 73
        QCOMPARE(smooth.pixel(46, 24), qRgba(255, 255, 255, 255));
    }
};

GUI_TEST_CLASS(NetworkStyleTests)

#include "networkstyle_tests.moc"
