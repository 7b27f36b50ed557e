// What the fuzz targets that read a file share: one sandbox for the whole
// run, made in LLVMFuzzerInitialize before the library's first use, and
// each input written to a file in it.
#pragma once

#include "FuzzSandbox.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz {

// A broken promise ends the run; libFuzzer keeps the input that broke it.
inline void Check(bool condition)
{
    if (!condition)
        std::abort();
}

FuzzSandbox &Sandbox();

// The input as the whole of the sandbox's file name; returns its path.
std::string WriteInput(const char *name, const uint8_t *data, std::size_t size);

} // namespace fuzz
