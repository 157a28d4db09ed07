#include "Memory.h"

namespace Memory
{
    AllocateFunction g_allocate = [](size_t bytes) { return std::malloc(bytes); };
}
