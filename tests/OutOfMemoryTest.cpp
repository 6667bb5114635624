/*
 * Checks the decision whether the program is ending because memory ran out. It rests on the
 * exception being handled and on errno: bad_alloc is enough alone, an IoFailure counts only
 * together with ENOMEM, and a logic_error does not count even then.
 */
#include "OutOfMemory.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <new>
#include <stdexcept>

namespace {

TEST(TerminatingForLackOfMemory, DoesNotTakeAProgrammingErrorForIt)
{
    const struct {
        const char* why;
        std::exception_ptr current;
        int errorNumber;
        bool lackOfMemory;
    } cases[] = {
        {"bad_alloc that nothing caught", std::make_exception_ptr(std::bad_alloc{}), 0, true},
        {"no room to throw while a failure is handled", std::make_exception_ptr(IoFailure{}), ENOMEM, true},
        {"a failure that nothing caught", std::make_exception_ptr(IoFailure{}), EISDIR, false},
        {"another exception, whatever errno says", std::make_exception_ptr(std::logic_error{"bug"}), ENOMEM, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        try {
            // Rethrowing makes the stored exception the one being handled during the call.
            std::rethrow_exception(row.current);
        } catch (...) {
            // Set inside the handler, because throwing and catching may themselves change errno.
            errno = row.errorNumber;
            EXPECT_EQ(terminatingForLackOfMemory(), row.lackOfMemory);
        }
    }
}

}  // namespace
