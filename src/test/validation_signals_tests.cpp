// The notification hub: queued events keep their order across producer threads and run one at
// a time on the scheduler thread, synchronous events run on the raising thread, the queue can be
// flushed and synced, and unregistering never lets a delivery touch a subscriber that its owner
// has freed. Tests wait for events, never for amounts of time.

#include <node/validation_signals.h>

#include <consensus/validation.h>
#include <kernel/chain.h>
#include <primitives/block.h>
#include <util/check.h>
#include <util/scheduler.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The hub passes these enums through without looking at them.
const auto ROLE_NORMAL{static_cast<ChainstateRole>(0)};
const auto REASON_EXPIRY{static_cast<MemPoolRemovalReason>(0)};

/** A scheduler serviced by a thread of its own, and a hub whose queue runs on it. */
class HubTest : public ::testing::Test
{
protected:
    // Not part of the setup, so that a test can raise events while nothing services the queue, or
    // never start it at all. Call it once per test: assigning over a thread that is still joinable
    // terminates the program.
    void StartScheduler()
    {
        scheduler.m_service_thread = std::thread{[this] { scheduler.ServiceQueue(); }};
    }
    void TearDown() override
    {
        // The scheduler has to stop first, because a callback still running on its thread may be
        // using the hub that the next line destroys.
        scheduler.Stop();
        signals.reset();
    }

    // Must be declared before `signals`: members are initialised in this order, and the hub's task
    // runner is built on the scheduler. Destruction runs in reverse, so the scheduler also
    // outlives the hub.
    CScheduler scheduler;
    std::unique_ptr<ValidationSignals> signals{std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler))};
};

/** Records every event by name with the thread it ran on. */
class Recorder : public CValidationInterface
{
public:
    struct Event {
        std::string name;
        std::thread::id thread;
        // A number that depends on the event, such as the mempool sequence or the locator's
        // length; 0 for events that record none.
        uint64_t value{0};
    };

    // Returns a copy taken under the lock, so a test can inspect it while another thread goes on
    // recording.
    std::vector<Event> Events()
    {
        std::lock_guard lock{m_mutex};
        return m_events;
    }
    int Unregistered() const { return m_unregistered.load(); }

protected:
    // Runs inside the callback, so the thread id stored is that of the delivering thread, not the
    // one that raised the event.
    void Record(std::string name, uint64_t value = 0)
    {
        std::lock_guard lock{m_mutex};
        m_events.push_back({std::move(name), std::this_thread::get_id(), value});
    }
    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override { Record("UpdatedBlockTip"); }
    void ActiveTipChange(const CBlockIndex&, bool) override { Record("ActiveTipChange"); }
    void TransactionAddedToMempool(const NewMempoolTransactionInfo&, uint64_t seq) override { Record("TransactionAddedToMempool", seq); }
    void TransactionRemovedFromMempool(const CTransactionRef&, MemPoolRemovalReason, uint64_t seq) override
    {
        Record("TransactionRemovedFromMempool", seq);
    }
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& removed, unsigned int height) override
    {
        // Packs both arguments into one number: height 7 with 2 records gives 702. The two stay
        // distinguishable as long as there are fewer than 100 records.
        Record("MempoolTransactionsRemovedForBlock", height * 100 + removed.size());
    }
    void BlockConnected(ChainstateRole, const std::shared_ptr<const CBlock>&, const CBlockIndex*) override { Record("BlockConnected"); }
    void BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex*) override { Record("BlockDisconnected"); }
    void ChainStateFlushed(ChainstateRole, const CBlockLocator& locator) override { Record("ChainStateFlushed", locator.vHave.size()); }
    void BlockChecked(const CBlock&, const BlockValidationState&) override { Record("BlockChecked"); }
    void NewPoWValidBlock(const CBlockIndex*, const std::shared_ptr<const CBlock>&) override { Record("NewPoWValidBlock"); }
    void NewBlockTemplate(const std::shared_ptr<const node::CBlockTemplate>&) override { Record("NewBlockTemplate"); }
    // Counted rather than flagged, so that tests can tell one notification from two.
    void OnUnregister() override { ++m_unregistered; }

    std::mutex m_mutex;
    std::vector<Event> m_events;
    std::atomic<int> m_unregistered{0};
};

// A placeholder with a null transaction. The subscribers here do not look inside it; they use the
// sequence number, which is passed separately.
NewMempoolTransactionInfo Info() { return NewMempoolTransactionInfo{nullptr, 0, 0, 0, {}, false, false, false}; }

/** A one-shot latch a test can open and wait for. */
class Gate
{
public:
    void Open()
    {
        {
            // The flag changes under the mutex so that a waiter cannot test it, find it closed and
            // then miss the notification before it sleeps.
            std::lock_guard lock{m_mutex};
            m_open = true;
        }
        m_cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock lock{m_mutex};
        // The predicate lets a late waiter through at once if the gate is already open, and sends
        // it back to sleep after a spurious wakeup.
        m_cv.wait(lock, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open{false};
};

} // namespace

TEST_F(HubTest, QueuedEventsKeepTheirOrderAndRunOneAtATimeOnTheSchedulerThread)
{
    // Detects overlapping deliveries by counting the callbacks that are inside the handler at the
    // same time.
    class Serial : public Recorder
    {
    public:
        std::atomic<int> in_flight{0};
        std::atomic<bool> overlapped{false};

    protected:
        void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t seq) override
        {
            // The increment and the test are one atomic step, so of two overlapping callbacks at
            // least one sees 2.
            if (++in_flight > 1) overlapped = true;
            // Gives other threads a chance to run while the counter is raised, which makes an
            // overlap more likely to show.
            std::this_thread::yield();
            Recorder::TransactionAddedToMempool(info, seq);
            --in_flight;
        }
    };
    auto sub{std::make_shared<Serial>()};
    signals->RegisterSharedInterface(sub);
    StartScheduler();

    constexpr uint64_t PRODUCERS{4}, PER_PRODUCER{500};
    std::vector<std::thread> producers;
    for (uint64_t p{0}; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            // The high 32 bits carry the producer and the low 32 its running index: producer 2,
            // item 5 is sent as 0x200000005.
            for (uint64_t i{0}; i < PER_PRODUCER; ++i) signals->TransactionAddedToMempool(Info(), (p << 32) | i);
        });
    }
    // Joining before the sync puts all 2000 events in the queue ahead of it, so the exact count
    // can be asserted afterwards.
    for (auto& t : producers) t.join();
    signals->SyncWithValidationInterfaceQueue();

    const auto events{sub->Events()};
    ASSERT_EQ(events.size(), PRODUCERS * PER_PRODUCER);
    EXPECT_FALSE(sub->overlapped);
    // Producers may interleave freely, so each has its own expected index; an event lost, repeated
    // or swapped within one producer breaks the run from 0 to 499.
    std::vector<uint64_t> next(PRODUCERS, 0);
    for (const auto& e : events) {
        EXPECT_EQ(e.thread, scheduler.m_service_thread.get_id());
        const uint64_t producer{e.value >> 32}, index{e.value & 0xffffffff};
        // Has to abort the test, since the value is used as an index into `next` right after.
        ASSERT_LT(producer, PRODUCERS);
        EXPECT_EQ(index, next[producer]) << "events of one producer arrived out of order";
        next[producer] = index + 1;
    }
}

TEST_F(HubTest, DifferentQueuedEventKindsShareOneQueue)
{
    auto sub{std::make_shared<Recorder>()};
    signals->RegisterSharedInterface(sub);
    CBlockIndex entry;
    auto block{std::make_shared<const CBlock>()};
    CBlockLocator locator;
    locator.vHave.resize(3);

    // Raised before the queue runs at all, so only the queue's order can decide the outcome.
    std::vector<std::string> order;
    signals->UpdatedBlockTip(&entry, nullptr, false);
    signals->BlockConnected(ROLE_NORMAL, block, &entry);
    signals->MempoolTransactionsRemovedForBlock({RemovedMempoolTransactionInfo{}, RemovedMempoolTransactionInfo{}}, 7);
    signals->TransactionAddedToMempool(Info(), 11);
    signals->TransactionRemovedFromMempool(nullptr, REASON_EXPIRY, 12);
    // `order` has no lock of its own: the scheduler thread writes it, and the test reads it after
    // the sync has returned.
    signals->CallFunctionInValidationInterfaceQueue([&] { order.push_back("callable"); });
    signals->BlockDisconnected(block, &entry);
    signals->ChainStateFlushed(ROLE_NORMAL, locator);
    // Seven events and the callable: functions handed in directly count as pending callbacks too.
    EXPECT_EQ(signals->PendingCallbackCount(), 8U);
    EXPECT_TRUE(sub->Events().empty());

    StartScheduler();
    signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(signals->PendingCallbackCount(), 0U);

    std::vector<std::string> names;
    for (const auto& e : sub->Events()) names.push_back(e.name);
    const std::vector<std::string> expected{"UpdatedBlockTip", "BlockConnected", "MempoolTransactionsRemovedForBlock",
                                            "TransactionAddedToMempool", "TransactionRemovedFromMempool",
                                            "BlockDisconnected", "ChainStateFlushed"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(order, std::vector<std::string>{"callable"});
    const auto events{sub->Events()};
    EXPECT_EQ(events[2].value, 702U);  // height 7, two records
    EXPECT_EQ(events.back().value, 3U); // the locator arrived whole
}

TEST_F(HubTest, SynchronousEventsRunOnTheRaisingThreadBeforeReturning)
{
    // The scheduler never runs here: anything that reached the queue would not be seen.
    auto sub{std::make_shared<Recorder>()};
    signals->RegisterSharedInterface(sub);
    CBlockIndex entry;
    const CBlock block;
    const BlockValidationState state;
    auto shared_block{std::make_shared<const CBlock>()};

    // Pairs the name the subscriber should record with the call that raises it, so one loop can
    // cover all four events.
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"ActiveTipChange", [&] { signals->ActiveTipChange(entry, true); }},
        {"BlockChecked", [&] { signals->BlockChecked(block, state); }},
        {"NewPoWValidBlock", [&] { signals->NewPoWValidBlock(&entry, shared_block); }},
        {"NewBlockTemplate", [&] { signals->NewBlockTemplate(nullptr); }},
    };
    for (const auto& [name, raise] : cases) {
        const size_t before{sub->Events().size()};
        raise();
        const auto events{sub->Events()};
        // Aborts on a missing event, because the checks below read the last element and would
        // otherwise look at the previous case's event.
        ASSERT_EQ(events.size(), before + 1) << name;
        EXPECT_EQ(events.back().name, name);
        EXPECT_EQ(events.back().thread, std::this_thread::get_id()) << name;
    }
    // Nothing was left behind in the queue either, so these events were not delivered once
    // directly and queued a second time.
    EXPECT_EQ(signals->PendingCallbackCount(), 0U);
}

TEST_F(HubTest, FlushRunsTheQueueOnTheCallingThread)
{
    auto sub{std::make_shared<Recorder>()};
    signals->RegisterSharedInterface(sub);
    for (int i{0}; i < 11; ++i) signals->UpdatedBlockTip(nullptr, nullptr, true);
    // Chain activation waits for the queue once more than 10 callbacks are pending.
    EXPECT_EQ(signals->PendingCallbackCount(), 11U);

    // The scheduler has not been started, so this thread alone can be running the callbacks.
    signals->FlushQueuedCallbacks();
    EXPECT_EQ(signals->PendingCallbackCount(), 0U);
    const auto events{sub->Events()};
    ASSERT_EQ(events.size(), 11U);
    for (const auto& e : events) EXPECT_EQ(e.thread, std::this_thread::get_id());

    // Flushing does not make this thread the queue's, so it may still sync afterwards.
    StartScheduler();
    signals->UpdatedBlockTip(nullptr, nullptr, true);
    signals->SyncWithValidationInterfaceQueue();
    // The 11 flushed events plus the one delivered by the scheduler thread; nothing flushed is run
    // again.
    EXPECT_EQ(sub->Events().size(), 12U);
}

TEST_F(HubTest, SyncReturnsOnlyAfterEarlierEventsRan)
{
    class Slow : public Recorder
    {
    protected:
        void UpdatedBlockTip(const CBlockIndex* a, const CBlockIndex* b, bool c) override
        {
            // Delays the recording a little, so that a sync returning too early would be likely to
            // find an event missing.
            std::this_thread::yield();
            Recorder::UpdatedBlockTip(a, b, c);
        }
    };
    auto sub{std::make_shared<Slow>()};
    signals->RegisterSharedInterface(sub);
    StartScheduler();
    for (int round{1}; round <= 20; ++round) {
        for (int i{0}; i < 10; ++i) signals->UpdatedBlockTip(nullptr, nullptr, false);
        signals->SyncWithValidationInterfaceQueue();
        // The total is cumulative: 10 after the first round, 30 after the third, 200 at the end.
        ASSERT_EQ(sub->Events().size(), static_cast<size_t>(round * 10));
    }
}

TEST_F(HubTest, SyncFromTheQueueItselfIsRefused)
{
    // While this object lives, a failed check surfaces as the NonFatalCheckError caught below
    // instead of ending the test program.
    AssertionsThrowForTesting throw_instead;
    StartScheduler();

    // From inside a queued callback.
    std::promise<bool> from_callback;
    // A sync from here would wait for the queue to get past the very callback that is waiting, so
    // it has to be refused. The promise carries the outcome to the test thread: true if it threw,
    // false if it returned.
    signals->CallFunctionInValidationInterfaceQueue([&] {
        try {
            signals->SyncWithValidationInterfaceQueue();
            from_callback.set_value(false);
        } catch (const NonFatalCheckError&) {
            from_callback.set_value(true);
        }
    });
    // Blocks until the callback has reported, which also keeps the promise it captured by
    // reference alive long enough.
    EXPECT_TRUE(from_callback.get_future().get());

    // From another task of the thread that services the queue.
    std::promise<bool> from_task;
    // This task does not go through the hub's queue, yet it occupies the one thread that services
    // it, so waiting here could not end either.
    scheduler.ScheduleAfterDelay([&] {
        try {
            signals->SyncWithValidationInterfaceQueue();
            from_task.set_value(false);
        } catch (const NonFatalCheckError&) {
            from_task.set_value(true);
        }
    }, std::chrono::milliseconds{0});
    EXPECT_TRUE(from_task.get_future().get());

    // Any other thread may sync.
    signals->SyncWithValidationInterfaceQueue();
}

TEST_F(HubTest, UnregisterWaitsForADeliveryInFlightBeforeTheOwnerMayFreeTheSubscriber)
{
    class Blocking : public Recorder
    {
    public:
        // `entered` tells the test that the delivery has begun; `release` holds it there until the
        // test lets go.
        Gate entered, release;
        std::atomic<bool> unregister_returned{false};
        std::atomic<bool> returned_during_delivery{false};
        std::atomic<bool> unregistered_during_delivery{false};

    protected:
        void BlockConnected(ChainstateRole, const std::shared_ptr<const CBlock>&, const CBlockIndex*) override
        {
            entered.Open();
            release.Wait();
            // The owner is now inside UnregisterInterface; neither it nor OnUnregister may
            // have gone ahead while this delivery still runs.
            if (unregister_returned) returned_during_delivery = true;
            if (Unregistered() != 0) unregistered_during_delivery = true;
        }
    };
    // Held by a unique_ptr and registered as a plain pointer, so the hub has no share in its
    // lifetime and the wait in UnregisterInterface is what protects it.
    auto sub{std::make_unique<Blocking>()};
    signals->RegisterValidationInterface(sub.get());
    StartScheduler();
    signals->BlockConnected(ROLE_NORMAL, nullptr, nullptr);
    // The delivery must be in progress before the owner starts; an unregistration that came first
    // would have nothing to wait for.
    sub->entered.Wait();

    Gate unregistering;
    // Needs a thread of its own: UnregisterInterface blocks until the delivery ends, and it is the
    // test thread that opens `release`.
    std::thread owner{[&] {
        unregistering.Open();
        signals->UnregisterInterface(sub.get());
        // Set after the call returns, so a callback that reads true knows the owner got through
        // while it was still running.
        sub->unregister_returned = true;
    }};
    unregistering.Wait();
    // Give the owner a moment to reach the wait; the outcome does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    sub->release.Open();
    owner.join();

    EXPECT_FALSE(sub->returned_during_delivery);
    EXPECT_FALSE(sub->unregistered_during_delivery);
    EXPECT_EQ(sub->Unregistered(), 1);

    // The owner frees it at once; later events must not reach it (AddressSanitizer would see).
    sub.reset();
    signals->BlockConnected(ROLE_NORMAL, nullptr, nullptr);
    signals->ActiveTipChange(CBlockIndex{}, false);
    // The BlockConnected above is merely queued, so the sync makes sure it has run against the
    // freed subscriber's absence before the test ends.
    signals->SyncWithValidationInterfaceQueue();
}

TEST_F(HubTest, UnregisterRacingDeliveriesFromManyThreads)
{
    // Many short-lived plain-pointer subscribers, freed right after unregistering, while
    // synchronous and queued events fly. Run under ThreadSanitizer/AddressSanitizer.
    StartScheduler();
    std::atomic<bool> stop{false};
    std::thread raiser{[&] {
        const CBlockIndex entry;
        while (!stop) {
            signals->ActiveTipChange(entry, false);
            // One synchronous and one queued event per turn, so deliveries come from this thread
            // and from the scheduler thread at once.
            signals->UpdatedBlockTip(nullptr, nullptr, false);
        }
    }};
    for (int i{0}; i < 200; ++i) {
        auto sub{std::make_unique<Recorder>()};
        signals->RegisterValidationInterface(sub.get());
        std::this_thread::yield();
        signals->UnregisterInterface(sub.get());
        // By now the hub has finished with the subscriber, which is freed at the end of this
        // iteration while events keep coming. How many it received depends on timing, so that is
        // not checked.
        EXPECT_EQ(sub->Unregistered(), 1);
    }
    stop = true;
    // The raiser has to be finished before the sync, or it could add events behind it.
    raiser.join();
    signals->SyncWithValidationInterfaceQueue();
}

TEST_F(HubTest, ASubscriberMayUnregisterItselfFromItsOwnCallback)
{
    class SelfRemoving : public Recorder
    {
    public:
        ValidationSignals* hub{nullptr};

    protected:
        void UpdatedBlockTip(const CBlockIndex* a, const CBlockIndex* b, bool c) override
        {
            Recorder::UpdatedBlockTip(a, b, c);
            // This must not wait for deliveries in flight as a call from another thread does,
            // since the one in flight is the caller itself.
            hub->UnregisterInterface(this);
        }
    };
    auto sub{std::make_shared<SelfRemoving>()};
    sub->hub = signals.get();
    signals->RegisterSharedInterface(sub);
    // Observes the subscriber without keeping it alive, so any reference the hub still held would
    // show at the end.
    std::weak_ptr<SelfRemoving> watch{sub};
    StartScheduler();

    signals->UpdatedBlockTip(nullptr, nullptr, false);
    // Queued like the first, but by the time it runs the subscriber has removed itself, so one
    // event is recorded rather than two.
    signals->UpdatedBlockTip(nullptr, nullptr, false);
    signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(sub->Events().size(), 1U);
    EXPECT_EQ(sub->Unregistered(), 1);

    // The hub let go of its reference once the delivery ended.
    sub.reset();
    EXPECT_TRUE(watch.expired());
}

TEST_F(HubTest, RegistrationForms)
{
    auto shared{std::make_shared<Recorder>()};
    // Lives on the stack, so it must be unregistered before the test body ends; UnregisterAll
    // below does that.
    Recorder plain;
    signals->RegisterSharedInterface(shared);
    signals->RegisterSharedInterface(shared); // a second registration is ignored
    signals->RegisterValidationInterface(&plain);
    const CBlockIndex entry;

    signals->ActiveTipChange(entry, false);
    // One event, not two, shows that the repeated registration had no effect. ActiveTipChange is
    // synchronous, so no scheduler is needed.
    EXPECT_EQ(shared->Events().size(), 1U);
    EXPECT_EQ(plain.Events().size(), 1U);

    signals->UnregisterSharedInterface(shared);
    EXPECT_EQ(shared->Unregistered(), 1);
    signals->UnregisterInterface(shared.get()); // not registered any more: nothing happens
    EXPECT_EQ(shared->Unregistered(), 1);
    // The test's own pointer is the last one left, so the hub has dropped its reference.
    EXPECT_EQ(shared.use_count(), 1);

    signals->ActiveTipChange(entry, false);
    EXPECT_EQ(shared->Events().size(), 1U);
    EXPECT_EQ(plain.Events().size(), 2U);

    auto another{std::make_shared<Recorder>()};
    signals->RegisterSharedInterface(another);
    signals->UnregisterAll();
    // UnregisterAll covers both forms, and each subscriber still gets its OnUnregister once.
    EXPECT_EQ(plain.Unregistered(), 1);
    EXPECT_EQ(another->Unregistered(), 1);
    signals->ActiveTipChange(entry, false);
    EXPECT_EQ(plain.Events().size(), 2U);
    EXPECT_TRUE(another->Events().empty());
}

TEST_F(HubTest, QueuedEventsReachTheSubscribersRegisteredWhenTheyRun)
{
    auto early{std::make_shared<Recorder>()};
    auto late{std::make_shared<Recorder>()};
    signals->RegisterSharedInterface(early);
    // Queued while `early` is registered but run after the swap: the hub picks the receivers at
    // delivery, not when the event is raised.
    signals->UpdatedBlockTip(nullptr, nullptr, false);
    signals->UnregisterSharedInterface(early);
    signals->RegisterSharedInterface(late);
    // Runs the event on this thread, as the scheduler is not started in this test.
    signals->FlushQueuedCallbacks();
    EXPECT_TRUE(early->Events().empty());
    EXPECT_EQ(late->Events().size(), 1U);
}

TEST_F(HubTest, AThrowingSubscriberDoesNotWedgeUnregistering)
{
    class Throwing : public Recorder
    {
    protected:
        // The event is synchronous, so the exception passes through the hub to the code that
        // raised it, where the test can catch it.
        void ActiveTipChange(const CBlockIndex&, bool) override { throw std::runtime_error{"boom"}; }
    };
    Throwing sub;
    signals->RegisterValidationInterface(&sub);
    EXPECT_THROW(signals->ActiveTipChange(CBlockIndex{}, false), std::runtime_error);
    signals->UnregisterInterface(&sub); // would wait forever for a delivery still counted
    EXPECT_EQ(sub.Unregistered(), 1);
}
