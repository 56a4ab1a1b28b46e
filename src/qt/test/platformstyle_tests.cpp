// The platform look: its table, icon recolouring and the palette's single colour, plus the
// embedded images it recolours.

#include <qt/platformstyle.h>
#include <qt/test/guitests.h>

#include <QApplication>
#include <QPalette>
#include <QPixmap>
#include <QTest>

#include <cstdlib>
#include <memory>

namespace {
/** Sets the application palette for one scope. */
class PaletteScope
{
public:
    // The old palette is copied in the initialiser list, before the body installs the new one; the
    // destructor therefore puts back what was in force when the scope opened, also when a failing
    // QCOMPARE returns early.
    explicit PaletteScope(const QPalette& palette) : m_saved(QApplication::palette()) { QApplication::setPalette(palette); }
    ~PaletteScope() { QApplication::setPalette(m_saved); }

private:
    QPalette m_saved;
};

// Starts from the current application palette, so only these three roles differ from it.
// setColor() without a colour group changes the active, inactive and disabled groups alike.
QPalette PaletteWith(const QColor& window_text, const QColor& highlight, const QColor& highlighted_text)
{
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::WindowText, window_text);
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, highlighted_text);
    return palette;
}
} // namespace

class PlatformStyleTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest pairs this slot with table() by the _data suffix and runs table() once per row. In
    // the rows with found false the last three values are only fillers.
    void table_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("found");
        QTest::addColumn<bool>("images");
        QTest::addColumn<bool>("recolor");
        QTest::addColumn<bool>("wide");
        QTest::newRow("macosx") << "macosx" << true << false << true << true;
        QTest::newRow("windows") << "windows" << true << true << false << false;
        QTest::newRow("other") << "other" << true << true << true << false;
        // The lookup is case sensitive: "windows" is a platform, "Windows" is not.
        QTest::newRow("capital W") << "Windows" << false << false << false << false;
        QTest::newRow("empty") << "" << false << false << false << false;
    }
    void table()
    {
        QFETCH(QString, name);
        QFETCH(bool, found);
        std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform(name)};
        QCOMPARE(bool(style), found);
        // Null was the expected answer here, as QCOMPARE has already returned on a mismatch; there
        // is no style to ask further.
        if (!style) return;
        QFETCH(bool, images);
        QFETCH(bool, recolor);
        QFETCH(bool, wide);
        QCOMPARE(style->platformName(), name);
        QCOMPARE(style->buttonImages(), images);
        QCOMPARE(style->recolorsIcons(), recolor);
        QCOMPARE(style->wideSpacing(), wide);
    }

    void recolourKeepsAlpha()
    {
        // Four alphas are covered: opaque (255), half (128), fully transparent (0) and barely
        // visible (1).
        QImage image(2, 2, QImage::Format_ARGB32);
        image.setPixel(0, 0, qRgba(255, 0, 0, 255));
        image.setPixel(1, 0, qRgba(0, 255, 0, 128));
        image.setPixel(0, 1, qRgba(0, 0, 255, 0));
        image.setPixel(1, 1, qRgba(9, 9, 9, 1));
        // The colour's own alpha of 77 must not show up in the result: the opaque pixel stays at
        // 255.
        PlatformStyle::RecolorImage(image, QColor(10, 20, 30, 77));
        QCOMPARE(image.format(), QImage::Format_ARGB32);
        QCOMPARE(image.pixel(0, 0), qRgba(10, 20, 30, 255));
        QCOMPARE(image.pixel(1, 0), qRgba(10, 20, 30, 128));
        // Only the alpha is compared, since the colour of a fully transparent pixel is left open.
        QCOMPARE(qAlpha(image.pixel(0, 1)), 0);
        QCOMPARE(image.pixel(1, 1), qRgba(10, 20, 30, 1));

        // A premultiplied source is converted first, so its alpha survives too.
        QImage premultiplied(1, 1, QImage::Format_ARGB32_Premultiplied);
        // fill() with a number writes it as stored, so it must already be premultiplied: at alpha
        // 64 the red 200 becomes 50.
        premultiplied.fill(qPremultiply(qRgba(200, 100, 50, 64)));
        PlatformStyle::RecolorImage(premultiplied, Qt::white);
        // Premultiplied white at alpha 64 would be stored as 64 in every channel; reading 255
        // needs an image that ends up with unscaled colours.
        QCOMPARE(premultiplied.pixel(0, 0), qRgba(255, 255, 255, 64));
    }

    void recolourIcons()
    {
        QCOMPARE(PlatformStyle::RecolorIcon(QIcon(), Qt::red).availableSizes().size(), 0);
        QVERIFY(PlatformStyle::RecolorIcon(QIcon(), Qt::red).isNull());

        QImage small(4, 4, QImage::Format_ARGB32);
        small.fill(qRgba(0, 0, 0, 100));
        QIcon icon;
        icon.addPixmap(QPixmap::fromImage(small));
        icon.addPixmap(QPixmap::fromImage(small.scaled(8, 8)));
        icon.addPixmap(QPixmap::fromImage(small), QIcon::Disabled);
        const QIcon recoloured = PlatformStyle::RecolorIcon(icon, QColor(0, 128, 255));
        // The extra parentheses keep the macro from splitting the braced list at its commas. List
        // equality also fixes the order of the sizes.
        QCOMPARE(recoloured.availableSizes(QIcon::Normal, QIcon::Off), (QList<QSize>{QSize(4, 4), QSize(8, 8)}));
        // Through a pixmap the half-transparent pixel is premultiplied, so its colour may be
        // off by one; its alpha is exact.
        const QRgb pixel = recoloured.pixmap(QSize(8, 8)).toImage().convertToFormat(QImage::Format_ARGB32).pixel(3, 3);
        QCOMPARE(qAlpha(pixel), 100);
        // For green, 128 at alpha 100 is stored as 50, and 50 * 255 / 100 gives 127.5, hence the
        // tolerance of one.
        QVERIFY(qRed(pixel) <= 1 && std::abs(qGreen(pixel) - 128) <= 1 && qBlue(pixel) >= 254);
    }

    void monochromeColour()
    {
        std::unique_ptr<PlatformStyle> other{PlatformStyle::forPlatform(QStringLiteral("other"))};
        std::unique_ptr<PlatformStyle> windows{PlatformStyle::forPlatform(QStringLiteral("windows"))};
        // Window text at lightness 100; the highlight at 150 is strictly closer than white.
        {
            PaletteScope scope(PaletteWith(QColor::fromHsl(0, 0, 100), QColor::fromHsl(200, 255, 150), QColor::fromHsl(0, 0, 255)));
            // Both styles were made before this palette was set, so the result has to follow the
            // palette and not a colour kept from construction. The highlight is 50 away from the
            // text, white is 155 away.
            QCOMPARE(other->monochromeColor(), QColor::fromHsl(200, 255, 150));
            // A style that does not recolour answers black, whatever the palette holds.
            QCOMPARE(windows->monochromeColor(), QColor(0, 0, 0));
            QCOMPARE(other->currentTextColor(), QColor::fromHsl(0, 0, 100));
        }
        // A tie (both 50 away) prefers the highlighted text.
        {
            // The braces ended the first scope, so this one saves and later restores the original
            // palette.
            PaletteScope scope(PaletteWith(QColor::fromHsl(0, 0, 100), QColor::fromHsl(200, 255, 150), QColor::fromHsl(0, 0, 50)));
            QCOMPARE(other->monochromeColor(), QColor::fromHsl(0, 0, 50));
        }
    }

    void monochromeIcons()
    {
        const QString file = QStringLiteral(":/icons/add");
        // Both sides of the later comparisons are brought to ARGB32, because images in different
        // formats do not compare equal.
        const QImage stored = QImage(file).convertToFormat(QImage::Format_ARGB32);
        PaletteScope scope(PaletteWith(QColor(20, 20, 20), QColor(0, 90, 200), QColor(250, 250, 250)));

        std::unique_ptr<PlatformStyle> windows{PlatformStyle::forPlatform(QStringLiteral("windows"))};
        // QIcon shrinks a pixmap to fit the requested size but does not enlarge it, so this
        // equality needs a stored icon no larger than 64 by 64.
        QCOMPARE(windows->MonochromeIcon(file).pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32), stored);
        QCOMPARE(windows->MonochromeImage(file).convertToFormat(QImage::Format_ARGB32), stored);
        // The text colour applies whatever the platform says about recolouring.
        const QImage text_coloured = windows->TextColoredIcon(QIcon(file)).pixmap(64, 64).toImage();
        QCOMPARE(text_coloured.pixel(32, 32), qRgba(20, 20, 20, qAlpha(stored.pixel(32, 32))));

        std::unique_ptr<PlatformStyle> other{PlatformStyle::forPlatform(QStringLiteral("other"))};
        const QColor colour = other->monochromeColor();
        const QImage recoloured = other->MonochromeImage(file);
        // Every seventh pixel is enough of a sample: an edge of 64 gives the ten positions 0, 7,
        // ... 63.
        for (int y = 0; y < recoloured.height(); y += 7) {
            for (int x = 0; x < recoloured.width(); x += 7) {
                QCOMPARE(qAlpha(recoloured.pixel(x, y)), qAlpha(stored.pixel(x, y)));
                // The mask keeps the low 24 bits, red, green and blue, as alpha was compared just
                // above. Fully transparent pixels are skipped.
                if (qAlpha(stored.pixel(x, y))) QCOMPARE(QColor(recoloured.pixel(x, y)).rgb() & 0xFFFFFFu, colour.rgb() & 0xFFFFFFu);
            }
        }
        QCOMPARE(other->MonochromeIcon(QIcon(file)).pixmap(64, 64).toImage().pixel(32, 32), recoloured.pixel(32, 32));

        // An image that cannot be loaded comes back null, with recolouring or without it, for a
        // resource path as for a file path.
        QVERIFY(other->MonochromeImage(QStringLiteral(":/icons/no-such-icon")).isNull());
        QVERIFY(windows->MonochromeImage(QStringLiteral("/nonexistent/file.png")).isNull());
    }

    void embeddedImages()
    {
        const QStringList names{
            "add", "address-book", "connect_0", "connect_1", "connect_2", "connect_3", "connect_4", "edit", "editcopy",
            "editpaste", "export", "eye", "eye_minus", "eye_plus", "fontbigger", "fontsmaller", "hd_disabled", "hd_enabled",
            "history", "lock_closed", "lock_open", "network_disabled", "overview", "prompticon", "proxy",
            "receiving_addresses", "remove", "send", "synced", "transaction_0", "transaction_1", "transaction_2",
            "transaction_3", "transaction_4", "transaction_5", "transaction_abandoned", "transaction_confirmed",
            "transaction_conflicted", "tx_inout", "tx_input", "tx_mined", "tx_output", "warning"};
        // The count makes a name dropped from the list by accident fail the test.
        QCOMPARE(names.size(), 43);
        for (const QString& name : names) {
            const QImage image(QStringLiteral(":/icons/") + name);
            QVERIFY2(!image.isNull(), qPrintable(name));
            // Recolouring keeps nothing but the alpha, so an icon without it would turn into a
            // solid block.
            QVERIFY2(image.hasAlphaChannel(), qPrintable(name));
        }
        for (int frame = 0; frame < 36; ++frame) {
            // The number is padded to three digits: frame 7 asks for spinner-007, and the last one
            // is spinner-035.
            const QString name = QStringLiteral(":/animation/spinner-%1").arg(frame, 3, 10, QLatin1Char('0'));
            QVERIFY2(!QImage(name).isNull(), qPrintable(name));
        }
        QCOMPARE(QImage(QStringLiteral(":/icons/splash")).size(), QSize(960, 960));
        QCOMPARE(QImage(QStringLiteral(":/icons/vorlane")).size(), QSize(256, 256));
    }
};

GUI_TEST_CLASS(PlatformStyleTests)

#include "platformstyle_tests.moc"
