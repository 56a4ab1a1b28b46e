#ifndef HALMIRET_QT_TEST_TIMEFACTOR_H
#define HALMIRET_QT_TEST_TIMEFACTOR_H

// The interface tests' time limits stretched by TIMEOUT_FACTOR, which the sanitizer runs set:
// their binaries run several times slower, and a limit only has to catch a hang.

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <limits>

/** TIMEOUT_FACTOR from the environment; 1 when it is unset, not a number or below 1. */
inline double TimeoutFactor()
{
    bool ok{false};
    const double factor = qgetenv("TIMEOUT_FACTOR").toDouble(&ok);
    return ok && factor >= 1 ? factor : 1;
}

/** `ms` milliseconds times TimeoutFactor(), at most the largest int (what Qt's waits take). */
inline int Stretched(int ms) { return int(std::min(ms * TimeoutFactor(), double(std::numeric_limits<int>::max()))); }

#endif
