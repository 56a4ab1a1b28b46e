/*
 * Bulk-loads coins through two batches, so the calling thread can fill one while a background
 * thread writes the other. Add fills m_batches[m_filling]; once that passes the size limit,
 * HandOver publishes it as m_in_flight and flips m_filling, and WriterLoop writes and clears it,
 * then resets the pointer. m_mutex guards this exchange and m_cond signals it in both directions.
 * Finish has to end the load, since it writes the last, partly filled batch.
 */
#include <txdb.h>

#include <txdb_records.h>
#include <util/thread.h>

#include <algorithm>
#include <functional>

namespace {

//! LevelDB raises a smaller write buffer to this; batches need not be smaller.
constexpr size_t MIN_LOAD_WRITE_SIZE{64 * 1024};

} // namespace

CoinsDBLoader::CoinsDBLoader(CCoinsViewDB& db)
    : m_store{db.Store()},
      m_write_size{std::max(m_store.WriteBufferSize(), MIN_LOAD_WRITE_SIZE)},
      m_batches{std::make_unique<CDBBatch>(m_store), std::make_unique<CDBBatch>(m_store)}
{}

CoinsDBLoader::~CoinsDBLoader()
{
    // No thread exists until a first handover. A batch the writer has not yet picked up is dropped
    // here, because WriterLoop tests m_stop first.
    if (!m_writer.joinable()) return;
    {
        LOCK(m_mutex);
        m_stop = true;
    }
    m_cond.notify_all();
    m_writer.join();
}

void CoinsDBLoader::WriterLoop()
{
    WAIT_LOCK(m_mutex, lock);
    while (true) {
        m_cond.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_stop || m_in_flight; });
        if (m_stop) return;
        CDBBatch& batch = *m_in_flight;
        // The write runs unlocked; a non-null m_in_flight keeps the filling thread off this batch
        // until it has been cleared.
        lock.unlock();
        std::exception_ptr error;
        try {
            m_store.WriteBatch(batch);
        } catch (...) {
            error = std::current_exception();
        }
        batch.Clear();
        lock.lock();
        // An exception leaving the thread would end the process, so the first one is kept for
        // WaitIdle to rethrow in the calling thread.
        if (error && !m_error) m_error = error;
        m_in_flight = nullptr;
        m_cond.notify_all();
    }
}

void CoinsDBLoader::WaitIdle(UniqueLock<Mutex>& lock)
{
    m_cond.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return !m_in_flight; });
    if (m_error) std::rethrow_exception(m_error);
}

void CoinsDBLoader::HandOver()
{
    // Started with the first full batch: a load that fits one batch never needs it.
    if (!m_writer.joinable()) {
        m_writer = std::thread(&util::RunNamedThread, "coinsload", std::function<void()>{[this] { WriterLoop(); }});
    }
    {
        WAIT_LOCK(m_mutex, lock);
        // Once idle, the other batch is written and cleared, so flipping m_filling below yields an
        // empty one.
        WaitIdle(lock);
        m_in_flight = m_batches[m_filling].get();
    }
    m_cond.notify_all();
    m_filling ^= 1;
}

void CoinsDBLoader::Add(const COutPoint& outpoint, const Coin& coin)
{
    CDBBatch& batch = *m_batches[m_filling];
    batch.Write(txdb::CoinEntry{&outpoint}, coin);
    if (batch.EstimatedSize() > m_write_size) HandOver();
}

void CoinsDBLoader::Finish()
{
    CDBBatch& last = *m_batches[m_filling];
    const bool pending = last.EstimatedSize() > DBWRAPPER_BATCH_HEADER_SIZE;
    if (pending && !m_writer.joinable()) {
        // The only batch: the caller would wait for the writer anyway.
        m_store.WriteBatch(last);
        last.Clear();
        return;
    }
    if (pending) HandOver();
    WAIT_LOCK(m_mutex, lock);
    WaitIdle(lock);
}
