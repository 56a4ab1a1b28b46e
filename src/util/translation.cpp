#include <util/translation.h>

bilingual_str TranslateLiteral(const char* lit)
{
    // A translation hook that fails must not turn a message into a second error: the English
    // text is always a usable answer.
    if (G_TRANSLATION_FUN) {
        try {
            return bilingual_str{lit, G_TRANSLATION_FUN(lit)};
        } catch (...) {
        }
    }
    return bilingual_str{lit, lit};
}
