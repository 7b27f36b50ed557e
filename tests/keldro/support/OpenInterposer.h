// open, open64, openat and openat64 defined ahead of the C library's, so a
// test program sees every open its process makes, the library's included.
// Only a program that lists OpenInterposer.cpp among its own sources gets
// them: each such program is a suite of its own, so no other suite runs
// with interposed opens.
#pragma once

namespace keldrotest {

// Defined by the program: called before each open goes on to the C
// library's, with the folder (AT_FDCWD for open) the path is taken from.
void NoteOpen(int folder, const char *path, int flags);

} // namespace keldrotest
