#include <http/replybudget.h>

void ReplyBudget::SetCapacity(size_t capacity)
{
    LOCK(m_mutex);
    m_capacity = capacity;
}

size_t ReplyBudget::InUse() const
{
    LOCK(m_mutex);
    return m_in_use;
}

ReplyBudget::Share::Share(ReplyBudget& budget) : m_budget{budget}
{
    LOCK(m_budget.m_mutex);
    m_order = m_budget.m_next_order++;
    m_budget.m_alive.insert(m_order);
}

ReplyBudget::Share::~Share()
{
    LOCK(m_budget.m_mutex);
    m_budget.m_in_use -= m_bytes;
    m_budget.m_alive.erase(m_order);
}

bool ReplyBudget::Share::Resize(size_t bytes)
{
    LOCK(m_budget.m_mutex);
    const size_t total = m_budget.m_in_use - m_bytes + bytes;
    if (bytes > m_bytes && total > m_budget.m_capacity && *m_budget.m_alive.begin() != m_order) return false;
    m_budget.m_in_use = total;
    m_bytes = bytes;
    return true;
}
