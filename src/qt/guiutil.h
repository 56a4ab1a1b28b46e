#ifndef HALMIRET_QT_GUIUTIL_H
#define HALMIRET_QT_GUIUTIL_H

// The namespace GUIUtil: the interface's shared free functions and small classes, one header
// per area.

#include <qt/guiutil_connect.h> // IWYU pragma: export
#include <qt/guiutil_desktop.h> // IWYU pragma: export
#include <qt/guiutil_dialogs.h> // IWYU pragma: export
#include <qt/guiutil_format.h>  // IWYU pragma: export
#include <qt/guiutil_uri.h>     // IWYU pragma: export
#include <qt/guiutil_widgets.h> // IWYU pragma: export

#endif
