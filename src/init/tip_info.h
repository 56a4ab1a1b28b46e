#ifndef HALMIRET_INIT_TIP_INFO_H
#define HALMIRET_INIT_TIP_INFO_H

// The record the main start-up fills for the interface. Its own header, so that the node
// interface can name it without pulling in the start-up's declarations.

#include <cstdint>

/** The active tip and best header at the end of start-up, for the interface. */
struct BlockAndHeaderTipInfo {
    int block_height{0};
    int64_t block_time{0};
    int header_height{0};
    int64_t header_time{0};
    double verification_progress{0.0};
};

#endif
