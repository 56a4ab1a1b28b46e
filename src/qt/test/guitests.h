#ifndef HALMIRET_QT_TEST_GUITESTS_H
#define HALMIRET_QT_TEST_GUITESTS_H

// The registry of the interface's test classes: each test file adds its class with
// GUI_TEST_CLASS, and test_main.cpp runs them by name.

#include <QObject>

#include <vector>

struct GuiTestClass {
    const char* name;
    QObject* (*make)();
    /** The class makes its own application objects: it runs after the shared one is gone. */
    bool own_application{false};
};

/** The registered classes, in registration order. */
std::vector<GuiTestClass>& GuiTestClasses();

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

#endif
