// SPDX-License-Identifier: Apache-2.0
// The service's messages on standard error, one line each, "BeaconWatch: "
// first. When standard error is the journal's stream (systemd's
// JOURNAL_STREAM names it), each line starts with its syslog priority,
// "<3>" an error, "<4>" a warning, "<6>" information, so that
// `journalctl -p warning` shows the service's problems and nothing else;
// on a terminal, a pipe or a file nothing is added.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "platform/process/console.h"

namespace beaconwatch {

// printf-style; the newline is added.
void ServiceLog(platform::Priority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The same to `stream`, with the prefix when `stream` is the journal's.
void ServiceLogTo(FILE* stream, platform::Priority priority, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));

}  // namespace beaconwatch
