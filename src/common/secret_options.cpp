#include <common/secret_options.h>

bool IsSecretOptionName(std::string_view text)
{
    // Substring matches, so that section prefixes ("test.rpcpassword"), negations and
    // misspelt surroundings are caught too.
    for (const std::string_view secret : {"rpcpassword", "rpcauth", "torpassword"}) {
        if (text.find(secret) != std::string_view::npos) return true;
    }
    return false;
}
