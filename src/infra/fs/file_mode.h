#pragma once
// Giving files created in bulk (archive entries, copies) the exact permission
// bits they came with, at one extra call only for the rare mode the creation
// mask narrows.
#include <sys/types.h>

namespace vq_infra::fs {

// The process's file creation mask, read without changing it: umask(2) can
// only swap it, which races other threads that create files. When it cannot
// be read, every bit counts as masked, so every mode is set explicitly.
mode_t creation_mask();

// Gives `fd`, just created with `mode`, exactly that mode when `mask`
// narrowed it. Answers 0 or an errno value.
int keep_mode(int fd, mode_t mode, mode_t mask);

}  // namespace vq_infra::fs
