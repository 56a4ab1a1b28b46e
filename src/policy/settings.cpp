/*
 * Gives the shared policy settings their starting values; the two signature-operation settings
 * begin equal but are stored separately.
 */
#include <policy/settings.h>

std::atomic<uint32_t> g_max_script_size{DEFAULT_MAX_SCRIPT_SIZE};
std::atomic<uint32_t> g_bytes_per_sigop{DEFAULT_BYTES_PER_SIGOP};
std::atomic<uint32_t> g_data_byte_weight{DEFAULT_WEIGHT_PER_DATA_BYTE};
std::atomic<uint32_t> g_bytes_per_sigop_strict{DEFAULT_BYTES_PER_SIGOP};
std::atomic<bool> g_spk_reuse_conflict{false};
