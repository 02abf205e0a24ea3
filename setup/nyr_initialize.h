// nyr_initialize - what libRuvInit.so exports: the first-run set-up.
#pragma once

#define RUVINIT_EXPORT __attribute__((visibility("default")))

// Writes the defaults of a new installation and runs the set-up wizard (setup.h) modally
// on the calling thread, which must be the GUI thread of the caller's wx application.
// Returns 1 whenever it returns. When no mail account can be found, it shows a box and
// ends the process with exit code 1.
extern "C" RUVINIT_EXPORT int NyrInitialize() noexcept;
