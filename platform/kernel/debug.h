// The kernel debugger's output: what a driver prints goes to the machine's
// standard error.
#pragma once

#include "platform/kernel/ntdef.h"

ULONG DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));
