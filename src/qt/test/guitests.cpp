#include <qt/test/guitests.h>

std::vector<GuiTestClass>& GuiTestClasses()
{
    static std::vector<GuiTestClass> classes;
    return classes;
}
