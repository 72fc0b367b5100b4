#pragma once

#include <cstddef>

// Blocks of the C library's heap from this size up are mapped from the system on their
// own and unmapped as they are freed: a large frame, its decoded request and the texts
// made of it.
constexpr std::size_t kLargeBlockBytes = 128 * 1024;

// Fixes the C library's threshold for mapping a block on its own at kLargeBlockBytes.
// Left to itself, the C library raises that threshold to the size of each mapped block
// freed (up to 32 MiB), so that after the first large frame the later ones are cut from
// its heaps, which keep what is freed in their middle for good. Blocks below the size,
// those of small requests, are served as before. Call once, before threads start.
void mapLargeBlocksAlone();
