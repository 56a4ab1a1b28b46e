#ifndef HALMIRET_QT_TEST_GUITESTS_H
#define HALMIRET_QT_TEST_GUITESTS_H

// The registry of the interface's test classes: each test file adds its class with
// GUI_TEST_CLASS, and test_main.cpp runs them by name. The registrations are the one list of
// classes: src/qt/CMakeLists.txt reads the GUI_TEST_CLASS lines to make one CTest entry per
// class, so each macro stays on a line of its own, at the start of the line.

#include <QObject>

#include <vector>

struct GuiTestClass {
    const char* name;
    QObject* (*make)();
    /** The class makes its own application objects: it runs after the shared one is gone. */
    bool own_application{false};
    /** Pictures to check by eye, asserting nothing: run only when asked for by name. */
    bool by_name_only{false};
};

/** The registered classes, in registration order. */
std::vector<GuiTestClass>& GuiTestClasses();

class QWidget;
class QString;

class QLineEdit;

/** What a user sees of a window's layout: shows `window` and answers empty when every widget it
 *  shows lies inside it, is at least as large as it needs at the current font (nothing clipped
 *  or squeezed; what a scroll area holds is left out, the user scrolls to it) and covers no
 *  other widget of its layout; otherwise a text naming each widget that does not fit. */
QString LayoutMisfit(QWidget& window);

/** Puts `text` into `field` and answers whether the field, at its present width and font, shows
 *  all of it without scrolling. */
bool ShowsWhole(QLineEdit& field, const QString& text);

/** Registers `Class` (a QObject with a default constructor) under its own name. */
#define GUI_TEST_CLASS(Class)                                                               \
    namespace {                                                                             \
    const bool registered_##Class = [] {                                                    \
        GuiTestClasses().push_back({#Class, []() -> QObject* { return new Class; }});      \
        return true;                                                                        \
    }();                                                                                    \
    }

/** Registers `Class`, whose tests make (and destroy) application objects of their own. */
#define GUI_TEST_CLASS_OWN_APPLICATION(Class)                                               \
    namespace {                                                                             \
    const bool registered_##Class = [] {                                                    \
        GuiTestClasses().push_back({#Class, []() -> QObject* { return new Class; }, true}); \
        return true;                                                                        \
    }();                                                                                    \
    }

/** Registers `Class`, a set of pictures that asserts nothing: it runs only when named, and is no
 *  CTest entry. */
#define GUI_SHOT_CLASS(Class)                                                                      \
    namespace {                                                                                    \
    const bool registered_##Class = [] {                                                           \
        GuiTestClasses().push_back({#Class, []() -> QObject* { return new Class; }, false, true}); \
        return true;                                                                               \
    }();                                                                                           \
    }

#endif
