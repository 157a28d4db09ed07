/*
 * Defines the replaceable heap hook; zeroed requests use calloc while the default is installed,
 * otherwise the hook followed by a memset on success.
 */
#include "Memory.h"

#include <cstring>

namespace Memory
{
    namespace
    {
        void* HeapAllocate(size_t bytes)
        {
            return std::malloc(bytes);
        }
    }

    AllocateFunction g_allocate = HeapAllocate;

    void* AllocateZeroed(size_t bytes)
    {
        if (g_allocate == HeapAllocate)
            return std::calloc(bytes, 1);
        void* memory = g_allocate(bytes);
        if (memory)
            std::memset(memory, 0, bytes);
        return memory;
    }
}
