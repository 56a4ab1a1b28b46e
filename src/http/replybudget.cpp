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

ReplyBudget::Share::~Share() { (void)Resize(0); }

bool ReplyBudget::Share::Resize(size_t bytes)
{
    LOCK(m_budget.m_mutex);
    const size_t others_holding = m_budget.m_holders - (m_bytes != 0 ? 1 : 0);
    const size_t total = m_budget.m_in_use - m_bytes + bytes;
    if (bytes > m_bytes && others_holding != 0 && total > m_budget.m_capacity) return false;
    m_budget.m_in_use = total;
    m_budget.m_holders = others_holding + (bytes != 0 ? 1 : 0);
    m_bytes = bytes;
    return true;
}
