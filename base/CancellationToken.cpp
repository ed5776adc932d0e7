/*
 * Pairs an atomic flag with an eventfd, set in that order, so a thread woken by the descriptor
 * finds the flag set.
 */
#include "base/CancellationToken.h"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

CancellationToken::CancellationToken() : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancellationToken::~CancellationToken() {
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void CancellationToken::cancel() {
    // Later calls stop here, leaving one write at most.
    if (m_cancelled.exchange(true, std::memory_order_acq_rel))
        return;
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(m_wakeFd, &one, sizeof one);
    }
}
