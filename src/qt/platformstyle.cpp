#include <qt/platformstyle.h>

#include <QApplication>
#include <QPalette>
#include <QPixmap>

#include <cstdlib>
#include <iterator>

namespace {
struct PlatformRow {
    const char* name;
    bool button_images;
    bool recolor_icons;
    bool wide_spacing;
};

// Searched in this order.
constexpr PlatformRow PLATFORM_TABLE[]{
    {"macosx", false, true, true},
    {"windows", true, false, false},
    {"other", true, true, false},
};
} // namespace

PlatformStyle::PlatformStyle(const QString& platform_name, bool button_images, bool recolor_icons, bool wide_spacing)
    : m_platform_name(platform_name), m_button_images(button_images), m_recolor_icons(recolor_icons), m_wide_spacing(wide_spacing)
{
}

PlatformStyle* PlatformStyle::forPlatform(const QString& platform_name)
{
    for (const PlatformRow& row : PLATFORM_TABLE) {
        if (platform_name == QLatin1String(row.name)) {
            return new PlatformStyle(platform_name, row.button_images, row.recolor_icons, row.wide_spacing);
        }
    }
    return nullptr;
}

QColor PlatformStyle::currentTextColor() const
{
    return QApplication::palette().color(QPalette::WindowText);
}

QColor PlatformStyle::monochromeColor() const
{
    if (!m_recolor_icons) return QColor(0, 0, 0);
    const QPalette palette = QApplication::palette();
    const QColor highlight = palette.color(QPalette::Highlight);
    const QColor highlighted_text = palette.color(QPalette::HighlightedText);
    const int text_lightness = palette.color(QPalette::WindowText).lightness();
    const int highlight_distance = std::abs(highlight.lightness() - text_lightness);
    const int highlighted_text_distance = std::abs(highlighted_text.lightness() - text_lightness);
    return highlight_distance < highlighted_text_distance ? highlight : highlighted_text;
}

void PlatformStyle::RecolorImage(QImage& image, const QColor& colour)
{
    image = image.convertToFormat(QImage::Format_ARGB32);
    const QRgb rgb = colour.rgb() & 0x00FFFFFFu;
    for (int y = 0; y < image.height(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) line[x] = (line[x] & 0xFF000000u) | rgb;
    }
}

QIcon PlatformStyle::RecolorIcon(const QIcon& icon, const QColor& colour)
{
    QIcon recoloured;
    for (const QSize& size : icon.availableSizes(QIcon::Normal, QIcon::Off)) {
        QImage image = icon.pixmap(size, QIcon::Normal, QIcon::Off).toImage();
        RecolorImage(image, colour);
        recoloured.addPixmap(QPixmap::fromImage(image), QIcon::Normal, QIcon::Off);
    }
    return recoloured;
}

QImage PlatformStyle::MonochromeImage(const QString& filename) const
{
    QImage image(filename);
    if (m_recolor_icons && !image.isNull()) RecolorImage(image, monochromeColor());
    return image;
}

QIcon PlatformStyle::MonochromeIcon(const QString& filename) const
{
    if (!m_recolor_icons) return QIcon(filename);
    QImage image(filename);
    if (!image.isNull()) RecolorImage(image, monochromeColor());
    return QIcon(QPixmap::fromImage(image));
}

QIcon PlatformStyle::MonochromeIcon(const QIcon& icon) const
{
    if (!m_recolor_icons) return icon;
    return RecolorIcon(icon, monochromeColor());
}

QIcon PlatformStyle::TextColoredIcon(const QIcon& icon) const
{
    return RecolorIcon(icon, currentTextColor());
}
