#include <qt/networkstyle.h>

#include <util/tinyformat.h>

#include <QCoreApplication>
#include <QPainter>
#include <QPixmap>
#include <QPoint>

#include <string>

namespace {
struct NetworkRow {
    ChainType chain;
    const char* application_name;
    int hue_shift;
    int saturation_reduction;
    bool draw_corner_badge;
};

// Searched in this order. The two test networks keep the stored colours and carry the badge;
// signet and regtest are recoloured instead.
constexpr NetworkRow NETWORK_STYLES[]{
    {ChainType::MAIN, "Halmiret-Qt", 0, 0, false},
    {ChainType::TESTNET, "Halmiret-Qt-testnet", 0, 0, true},
    {ChainType::TESTNET4, "Halmiret-Qt-testnet4", 0, 0, true},
    {ChainType::SIGNET, "Halmiret-Qt-signet", 35, 15, false},
    {ChainType::REGTEST, "Halmiret-Qt-regtest", 160, 30, false},
};

const QColor BADGE_COLOUR{0, 31, 92};

/** The shift of one colour: hue plus `hue_shift` (Qt takes it modulo 360; a grey's hue -1
 *  stays without effect because its saturation is 0), saturation lowered by the reduction when
 *  it is larger, lightness and alpha kept. */
void ShiftColour(QColor& colour, int hue_shift, int saturation_reduction)
{
    int hue, saturation, lightness, alpha;
    colour.getHsl(&hue, &saturation, &lightness, &alpha);
    hue += hue_shift;
    if (saturation > saturation_reduction) saturation -= saturation_reduction;
    colour.setHsl(hue, saturation, lightness, alpha);
}
} // namespace

NetworkStyle* NetworkStyle::forChain(ChainType chain)
{
    const std::string suffix = chain == ChainType::MAIN ? std::string{} : tinyformat::format("[%s]", ChainTypeToString(chain));
    for (const NetworkRow& row : NETWORK_STYLES) {
        if (row.chain == chain) {
            return new NetworkStyle(QString::fromLatin1(row.application_name), row.hue_shift, row.saturation_reduction,
                                    suffix.c_str(), row.draw_corner_badge);
        }
    }
    return nullptr;
}

NetworkStyle::NetworkStyle(const QString& application_name, int hue_shift, int saturation_reduction,
                           const char* title_suffix, bool draw_corner_badge)
    : m_hue_shift(hue_shift), m_saturation_reduction(saturation_reduction), m_application_name(application_name)
{
    m_title_suffix = QCoreApplication::translate("SplashScreen", title_suffix);
    QPixmap pixmap(QStringLiteral(":/icons/vorlane"));
    if ((hue_shift != 0 && saturation_reduction != 0) || draw_corner_badge) {
        pixmap = QPixmap::fromImage(ProcessImage(pixmap.toImage(), hue_shift, saturation_reduction, draw_corner_badge));
    }
    m_application_icon = QIcon(pixmap);
    m_window_icon = QIcon(pixmap.scaled(256, 256, Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

QImage NetworkStyle::ProcessImage(const QImage& source, int hue_shift, int saturation_reduction, bool draw_corner_badge)
{
    const bool recolour = hue_shift != 0 && saturation_reduction != 0;
    if (!recolour && !draw_corner_badge) return source;
    QImage image = source.convertToFormat(QImage::Format_ARGB32);
    if (recolour) {
        for (int y = 0; y < image.height(); ++y) {
            QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                QColor colour(qRed(line[x]), qGreen(line[x]), qBlue(line[x]), qAlpha(line[x]));
                ShiftColour(colour, hue_shift, saturation_reduction);
                line[x] = colour.rgba();
            }
        }
    }
    if (draw_corner_badge) {
        const int w = image.width();
        const int h = image.height();
        const int m = std::min(w, h);
        const int leg = 45 * m >= 800 ? 45 * m / 100 : 7;
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, m >= 48);
        painter.setPen(Qt::NoPen);
        painter.setBrush(BADGE_COLOUR);
        const QPoint corners[3]{{w - 1, h - 1}, {w - 1, h - 1 - leg}, {w - 1 - leg, h - 1}};
        painter.drawPolygon(corners, 3, Qt::OddEvenFill);
    }
    return image;
}

QColor NetworkStyle::tintColor(QColor& colour) const
{
    ShiftColour(colour, m_hue_shift, m_saturation_reduction);
    return colour;
}
