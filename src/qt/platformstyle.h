#ifndef HALMIRET_QT_PLATFORMSTYLE_H
#define HALMIRET_QT_PLATFORMSTYLE_H

// The few presentation choices that differ between desktop platforms, and the recolouring of
// the interface's single-colour icons so that they follow the palette (light or dark themes).
//
// One object, made by the application from "-uiplatform" and never changed; windows hold a
// non-owning pointer. Colours are read from the application palette at each call, so a window
// that wants its icons to follow a palette change asks again when the change arrives. Use on
// the interface thread.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

class PlatformStyle
{
public:
    PlatformStyle(const QString& platform_name, bool button_images, bool recolor_icons, bool wide_spacing);

    /** A new style of the first platform row named exactly `platform_name` ("macosx",
     *  "windows", "other"; case-sensitive), owned by the caller; null when no row matches. */
    static PlatformStyle* forPlatform(const QString& platform_name);

    const QString& platformName() const { return m_platform_name; }
    /** Whether push buttons show icons. */
    bool buttonImages() const { return m_button_images; }
    /** Whether single-colour icons and images are recoloured to monochromeColor. */
    bool recolorsIcons() const { return m_recolor_icons; }
    /** Whether the transaction list's filter row uses the wider spacing. */
    bool wideSpacing() const { return m_wide_spacing; }

    /** The palette's window-text colour. */
    QColor currentTextColor() const;
    /** The single colour of icons: opaque black without recolouring; else the highlight or the
     *  highlighted-text colour, whichever lightness is strictly closer to the window text's
     *  (the highlighted text on a tie). */
    QColor monochromeColor() const;

    /** Sets every pixel's red, green and blue to `colour`'s, keeping the pixel's own alpha;
     *  the image becomes 32-bit ARGB (not premultiplied). */
    static void RecolorImage(QImage& image, const QColor& colour);
    /** Each size the icon has in normal mode and off state, recoloured; other modes and states
     *  are dropped. An icon without sizes gives an empty icon. */
    static QIcon RecolorIcon(const QIcon& icon, const QColor& colour);

    /** The image in `filename` (format from its contents), recoloured when this style
     *  recolours; a null image when the file cannot be read. */
    QImage MonochromeImage(const QString& filename) const;
    /** When recolouring: the file's image recoloured, as a one-pixmap icon; else the file's
     *  icon unchanged. */
    QIcon MonochromeIcon(const QString& filename) const;
    /** When recolouring: RecolorIcon with monochromeColor; else a copy. */
    QIcon MonochromeIcon(const QIcon& icon) const;
    /** RecolorIcon with currentTextColor, whether or not this style recolours. */
    QIcon TextColoredIcon(const QIcon& icon) const;

private:
    QString m_platform_name;
    bool m_button_images;
    bool m_recolor_icons;
    bool m_wide_spacing;
};

#endif
