// Planted: an alias of a standard mutex in a header that may hold one, used elsewhere.
using PlantRawMutex = std::mutex;
