// SPDX-License-Identifier: Apache-2.0
// A reader of standard output that has gone away (the end of a pipe closed,
// a service's log stream gone) must never end a program: with SIGPIPE
// ignored, a write into it fails with EPIPE, its text is lost, and the
// program goes on. Every program calls this first thing.
#pragma once

namespace platform {

void IgnoreBrokenPipe();

}  // namespace platform
