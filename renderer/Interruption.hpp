#pragma once

#include <csignal>

// Raised by the interrupt handler. The writer looks at it before every
// character; the opening, a commit under way and the close never do.
inline volatile std::sig_atomic_t interruptRequested = 0;

// Ends the writing when the interrupt is requested. Not an IoFailure: it has
// no text, and it ends the process by the signal.
struct Interruption {};

inline void throwIfInterrupted()
{
    if (interruptRequested) throw Interruption{};
}
