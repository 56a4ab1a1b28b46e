#ifndef HALMIRET_I2P_H
#define HALMIRET_I2P_H

// The I2P SAM session. Until the I2P client is built this is a stand-in whose every call fails,
// so that the connection manager can hold the type without any I2P traffic taking place.

namespace i2p::sam {
class Session
{
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /** Always false: no I2P connection can be made. */
    bool Listen() { return false; }
};
} // namespace i2p::sam

#endif // HALMIRET_I2P_H
