#ifndef HALMIRET_KERNEL_CS_MAIN_H
#define HALMIRET_KERNEL_CS_MAIN_H

// The main chain lock. It lives with the block-index entries it guards rather than with
// validation, so that the block manager below validation can take it for the short moments it
// reads an entry's file positions.

#include <util/sync.h>

/** The main chain lock: the block index, the chains and the coin caches of the chain states are
 *  read and changed under it. Recursive, so that a caller holding it may call code that takes it
 *  again. */
extern RecursiveMutex cs_main;

#endif
