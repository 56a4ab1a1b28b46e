#include <qt/guiresources.h>

#include <QtGlobal>

// Q_INIT_RESOURCE declares the generated registration functions, which live in the global
// namespace, so this function does too.
void RegisterGuiResources()
{
    Q_INIT_RESOURCE(halmiret);
    Q_INIT_RESOURCE(halmiret_locale);
    Q_INIT_RESOURCE(halmiret_splash);
    Q_INIT_RESOURCE(halmiret_fonts);
}
