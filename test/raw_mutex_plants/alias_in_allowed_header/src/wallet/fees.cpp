// Planted: a global lock of the alias's type, which the lock analysis cannot see.
PlantRawMutex g_planted_fee_mutex;
