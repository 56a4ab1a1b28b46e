#ifndef HALMIRET_NODE_INIT_ERROR_DETAILS_H
#define HALMIRET_NODE_INIT_ERROR_DETAILS_H

// A start-up error with detail lines (the reasons a file could not be read, say), shown like
// ShowInitError (node/ui_interface.h).

#include <util/translation.h>

#include <string>
#include <vector>

/** ShowInitError of `message` followed by ":\n" and the detail lines, one per line; false. */
bool ShowInitErrorWithDetails(const bilingual_str& message, const std::vector<std::string>& details);

#endif
