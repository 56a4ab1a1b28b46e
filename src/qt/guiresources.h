#ifndef HALMIRET_QT_GUIRESOURCES_H
#define HALMIRET_QT_GUIRESOURCES_H

// The embedded resources of a static library exist only once registered: call this once,
// after the QApplication exists and before anything loads ":/icons/...", ":/animation/...",
// ":/translations/..." or ":/fonts/monospace". Registers, in this order: the icons with the
// busy animation, the translations, the splash image with the application icon, the font.
void RegisterGuiResources();

#endif
