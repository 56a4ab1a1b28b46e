#ifndef HALMIRET_QT_NETWORKSTYLE_H
#define HALMIRET_QT_NETWORKSTYLE_H

// The look of each network: the Qt application name, the application icon made from
// ":/icons/vorlane" (recoloured and/or marked with a corner badge per network), the title
// suffix ("[test]", empty on the main network) and the colour tint of the splash screen.
//
// Made once at start-up when the network is known, owned by the start-up code, read-only after
// construction. Needs a QGuiApplication (pixmaps) and the embedded resources registered.

#include <util/chaintype.h>

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

class NetworkStyle
{
public:
    /** The look of `chain`, owned by the caller; null for a network without a look. */
    static NetworkStyle* forChain(ChainType chain);

    /** Builds the look: the suffix is translated in the context "SplashScreen"; the icon is
     *  ProcessImage of ":/icons/vorlane". */
    NetworkStyle(const QString& application_name, int hue_shift, int saturation_reduction,
                 const char* title_suffix, bool draw_corner_badge);

    NetworkStyle(const NetworkStyle&) = delete;
    NetworkStyle& operator=(const NetworkStyle&) = delete;

    const QString& applicationName() const { return m_application_name; }
    const QIcon& applicationIcon() const { return m_application_icon; }
    /** The icon scaled to 256 x 256: application, windows and tray. */
    const QIcon& windowIcon() const { return m_window_icon; }
    /** The translated title suffix; empty on the main network. */
    const QString& titleSuffix() const { return m_title_suffix; }
    // The names the main window and the monitoring windows use for the same two members.
    const QIcon& trayAndWindowIcon() const { return m_window_icon; }
    const QString& titleAddText() const { return m_title_suffix; }

    /** Recolours `colour` in place by this network's hue shift and saturation reduction
     *  (alpha kept) and returns a copy. On networks with neither it is unchanged. */
    QColor tintColor(QColor& colour) const;

    /** The icon processing of the constructor, for any image: when both `hue_shift` and
     *  `saturation_reduction` are non-zero every pixel's hue is shifted (modulo 360) and a
     *  saturation above the reduction lowered by it, alpha kept; with `draw_corner_badge` a
     *  #001F5C right triangle with legs of 45% of the smaller side (7 pixels on small images)
     *  fills the bottom-right corner, antialiased from a smaller side of 48 pixels on. The
     *  result is 32-bit ARGB (not premultiplied) when anything was done, else `image`
     *  itself. */
    static QImage ProcessImage(const QImage& image, int hue_shift, int saturation_reduction, bool draw_corner_badge);

private:
    const int m_hue_shift;
    const int m_saturation_reduction;
    const QString m_application_name;
    QIcon m_application_icon;
    QIcon m_window_icon;
    QString m_title_suffix;
};

#endif
