#pragma once

#include <grp.h>
#include <unistd.h>

// For a child process that file permissions must bind: root becomes nobody,
// any other user stays who it is. False, with errno set, when root cannot.
inline bool dropPrivileges()
{
    constexpr unsigned nobody = 65534;
    return ::geteuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0);
}
