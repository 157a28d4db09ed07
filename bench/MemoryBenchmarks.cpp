// Freelist allocation against the general-purpose heap, for one 64-byte object type.
#include "Memory.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <vector>

namespace
{
    // A user-provided constructor, so every competitor runs the same construction and none
    // zeroes the object.
    struct Payload
    {
        Payload() : m_value(1) {}

        uint64 m_value;
        unsigned char m_bytes[56];
    };
    static_assert(sizeof(Payload) == 64);

    constexpr int BATCH = 1000;

    // The competitors, each allocating and releasing one constructed Payload.
    struct FreeListHeap
    {
        static Payload* Allocate() { return FreeList<Payload>::Allocate(); }
        static void Release(Payload* object) { FreeList<Payload>::Delete(object); }
    };

    struct MallocHeap
    {
        static Payload* Allocate() { return new (std::malloc(sizeof(Payload))) Payload; }
        static void Release(Payload* object)
        {
            object->~Payload();
            std::free(object);
        }
    };

    struct NewDeleteHeap
    {
        static Payload* Allocate() { return new Payload; }
        static void Release(Payload* object) { delete object; }
    };

    // One object allocated and released again, over and over.
    template <typename Heap>
    void SingleObjectChurn(benchmark::State& state)
    {
        for (auto _ : state)
        {
            Payload* object = Heap::Allocate();
            benchmark::DoNotOptimize(object);
            Heap::Release(object);
        }
        state.SetItemsProcessed(state.iterations());
    }

    // A batch allocated whole, then released in allocation order.
    template <typename Heap>
    void BatchChurn(benchmark::State& state)
    {
        std::vector<Payload*> objects(BATCH);
        for (auto _ : state)
        {
            for (Payload*& object : objects)
                object = Heap::Allocate();
            benchmark::DoNotOptimize(objects.data());
            benchmark::ClobberMemory();
            for (Payload* object : objects)
                Heap::Release(object);
        }
        state.SetItemsProcessed(state.iterations() * BATCH);
    }
}

BENCHMARK(SingleObjectChurn<FreeListHeap>)->Name("SingleObject/FreeList");
BENCHMARK(SingleObjectChurn<MallocHeap>)->Name("SingleObject/MallocFree");
BENCHMARK(SingleObjectChurn<NewDeleteHeap>)->Name("SingleObject/NewDelete");
BENCHMARK(BatchChurn<FreeListHeap>)->Name("Batch1000/FreeList");
BENCHMARK(BatchChurn<MallocHeap>)->Name("Batch1000/MallocFree");
BENCHMARK(BatchChurn<NewDeleteHeap>)->Name("Batch1000/NewDelete");
