// like: src/validation_connect.cpp
// expect: reading variable 'm_todo' requires holding mutex 'scope.m_mutex'
//
// Planted: a check scope's count of unfinished checks read after the queue's lock is let go.

#include <checkqueue.h>

#include <optional>

struct PlantedCheck {
    std::optional<int> operator()() const { return std::nullopt; }
};

template <>
void CCheckQueue<PlantedCheck>::Close(Scope& scope)
{
    {
        LOCK(m_mutex);
        std::erase(m_scopes, &scope);
    }
    if (scope.m_todo != 0) m_worker_cv.notify_all();
}
