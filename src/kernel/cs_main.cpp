/*
 * Defines the one process-wide lock object behind the header's extern declaration.
 */
#include <kernel/cs_main.h>

RecursiveMutex cs_main;
