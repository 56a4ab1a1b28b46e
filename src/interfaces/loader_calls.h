#ifndef HALMIRET_INTERFACES_LOADER_CALLS_H
#define HALMIRET_INTERFACES_LOADER_CALLS_H

// The wallet loader's calls under way: creating, loading, restoring and migrating a wallet. An
// exit the program did not choose (the window toolkit ending the process when its display goes)
// stops the node under whatever still runs; a creation cut off there leaves its transaction
// open and no wallet. So the exit closes the gate, which lets no new call start, and waits for
// the calls already admitted before it stops the node. Every function is thread-safe.

namespace interfaces {

/** Held by one loader call for as long as it runs, on the calling thread. */
class LoaderCallScope
{
public:
    LoaderCallScope();
    ~LoaderCallScope();
    LoaderCallScope(const LoaderCallScope&) = delete;
    LoaderCallScope& operator=(const LoaderCallScope&) = delete;

    /** False when the gate was closed before this call came: the call must not start. */
    [[nodiscard]] bool Admitted() const { return m_admitted; }

private:
    bool m_admitted;
};

/** Lets loader calls start (again): a node is about to run. `on_admit`, when given, runs as
 *  each call is admitted, before the call does anything. */
void OpenLoaderCalls(void (*on_admit)() = nullptr);

/** From now on no loader call is admitted; returns once every admitted one has ended. */
void CloseLoaderCallsAndWait();

} // namespace interfaces

#endif // HALMIRET_INTERFACES_LOADER_CALLS_H
