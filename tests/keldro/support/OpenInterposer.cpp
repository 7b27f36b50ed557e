// The C library's open and open64 are two functions; with 64-bit offsets
// asked for, its header would name the second by the first.
#undef _FILE_OFFSET_BITS

#include "OpenInterposer.h"

#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>

namespace {

using OpenatFunction = int (*)(int, const char *, int, ...);
using OpenFunction = int (*)(const char *, int, ...);

// Reads the mode only when the flags say the caller passed one, because fetching an absent
// variable argument is undefined. O_TMPFILE includes the bits of O_DIRECTORY, so all its bits are
// compared; otherwise, opening a plain directory would match too.
mode_t ModeArgument(int flags, va_list arguments)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t)
                                                                      : 0;
}

} // namespace

extern "C" {

// Takes the place of the C library's function of the same name and finds the real one with
// RTLD_NEXT, once, on the first call. The open is noted before it is passed on, so failed attempts
// are noted too.
__attribute__((visibility("default"))) int openat(int folder, const char *path, int flags, ...)
{
    static const auto next = reinterpret_cast<OpenatFunction>(dlsym(RTLD_NEXT, "openat"));
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeArgument(flags, arguments);
    va_end(arguments);
    keldrotest::NoteOpen(folder, path, flags);
    return next(folder, path, flags, mode);
}

// The library's openat where files have 64-bit offsets on a 32-bit system.
__attribute__((visibility("default"))) int openat64(int folder, const char *path, int flags, ...)
{
    // Looked up under its own name, so the caller keeps 64-bit offsets.
    static const auto next = reinterpret_cast<OpenatFunction>(dlsym(RTLD_NEXT, "openat64"));
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeArgument(flags, arguments);
    va_end(arguments);
    keldrotest::NoteOpen(folder, path, flags);
    return next(folder, path, flags, mode);
}

__attribute__((visibility("default"))) int open(const char *path, int flags, ...)
{
    static const auto next = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open"));
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeArgument(flags, arguments);
    va_end(arguments);
    // open has no folder argument; AT_FDCWD says that a relative path starts at the current
    // directory.
    keldrotest::NoteOpen(AT_FDCWD, path, flags);
    return next(path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char *path, int flags, ...)
{
    static const auto next = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open64"));
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeArgument(flags, arguments);
    va_end(arguments);
    keldrotest::NoteOpen(AT_FDCWD, path, flags);
    return next(path, flags, mode);
}

} // extern "C"
