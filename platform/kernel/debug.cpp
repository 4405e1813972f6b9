// The kernel debugger's output on standard error.
#include "platform/kernel/debug.h"

#include <cstdarg>
#include <cstdio>

ULONG DbgPrint(PCSTR Format, ...)
{
    va_list arguments;
    va_start(arguments, Format);
    std::vfprintf(stderr, Format, arguments);
    va_end(arguments);
    return 0;
}
