// The entry point of halmiret-qt. The node's texts are translated by the interface's installed
// translators; only this executable installs that function (the tests define their own).

#include <qt/guiinit.h>
#include <qt/guimain.h>
#include <util/translation.h>

const TranslateFn G_TRANSLATION_FUN{TranslateNodeText};

int main(int argc, char* argv[]) { return GuiMain(argc, argv); }
