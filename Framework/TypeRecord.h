#pragma once

#include "Types.h"

#include <atomic>

// The engine's general name hash: h = h * 65599 + byte over the bytes taken as signed values.
constexpr uint64 HashString(const char* text)
{
    uint64 hash = 0;
    if (!text)
        return 0;
    for (; *text; ++text)
        hash = hash * 65599u + static_cast<uint64>(static_cast<int64>(static_cast<int8>(*text)));
    return hash;
}

constexpr uint64 HashCombine(uint64 seed, uint64 value)
{
    return seed ^ (value + 0x9e3779b9ull + (seed << 6) + (seed >> 2));
}

// Identifies a reflected type without the language's run-time type information.
struct TypeRecord
{
    const char* m_name;
    uint64 m_hash;
    uint64 m_size;
};

template <typename T>
struct TypeRecordHolder;

template <typename T>
const TypeRecord& TypeRecordOf()
{
    return TypeRecordHolder<T>::s_record;
}

// Gives a type its record; use at global scope after the type is complete.
#define REFLECT_TYPE(Type, Name) REFLECT_TYPE_SIZED(Type, Name, sizeof(Type))

// The same with a size of its own, for a type that is only declared here while its records
// describe a larger object.
#define REFLECT_TYPE_SIZED(Type, Name, Size)                                                                 \
    template <>                                                                                              \
    struct TypeRecordHolder<Type>                                                                            \
    {                                                                                                        \
        static constexpr TypeRecord s_record{Name, HashString(Name), Size};                                 \
    }

// Pushes a record on a process-wide registration list: the head is exchanged first and the
// record linked afterwards, so lists are last-in first-out and must not be walked during a push.
template <typename Record>
void PushRegistration(Record*& head, Record* record)
{
    Record* previous = std::atomic_ref<Record*>(head).exchange(record);
    record->m_next = previous;
}
