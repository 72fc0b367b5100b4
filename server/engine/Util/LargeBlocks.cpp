#include "Util/LargeBlocks.h"

#include <malloc.h>

void mapLargeBlocksAlone()
{
    // Setting the threshold also ends its dynamic raise. A C library or a sanitizer's
    // allocator that does not take it keeps its own way.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
}
