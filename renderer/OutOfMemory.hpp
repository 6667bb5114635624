#pragma once

#include "Interruption.hpp"
#include "IoFailure.hpp"
#include "TextEncoder.hpp"

#include <cerrno>
#include <exception>
#include <new>

// For a terminate handler: whether a lack of memory led there rather than a
// programming error. A throw that finds no room for its exception calls
// std::terminate instead, and leaves the current exception as it was.
inline bool terminatingForLackOfMemory() noexcept
{
    const bool allocationFailed = errno == ENOMEM;
    // An exception that left a noexcept function may be in flight without being current.
    if (std::uncaught_exceptions() > 0) return false;
    if (!std::current_exception()) return true;
    try {
        throw;  // unlike std::rethrow_exception, allocates nothing
    } catch (const std::bad_alloc&) {
        return true;
    } catch (const IoFailure&) {
        return allocationFailed;  // the handlers of these three may throw in their turn
    } catch (const EncoderFailure&) {
        return allocationFailed;
    } catch (const Interruption&) {
        return allocationFailed;
    } catch (...) {
        return false;
    }
}
