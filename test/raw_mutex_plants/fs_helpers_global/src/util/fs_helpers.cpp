// Planted: a raw global lock in a util source that builds no lock type.
std::mutex g_planted_mutex;
