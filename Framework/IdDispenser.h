#pragma once

#include "Error.h"

// A pool of 16-bit indices with generations, for identifiers read from project files: an
// identifier is (generation << 16) | index.
struct IdDispenser
{
    // Low 16 bits of an entry: the next free index, END for the last free entry, TAKEN for an
    // index in use. High 16 bits: the index's generation.
    static constexpr uint16 END = 0xffff;
    static constexpr uint16 TAKEN = 0xfffe;
    // Indices must stay below the two markers.
    static constexpr uint MAX_CAPACITY = TAKEN;

    uint m_capacity = 0;
    uint* m_entries = nullptr;
    uint16 m_head = END;

    IdDispenser() = default;
    IdDispenser(const IdDispenser&) = delete;
    IdDispenser& operator=(const IdDispenser&) = delete;
    ~IdDispenser();

    ErrorCode create(uint count);
    // Takes the id's index when it is free; the entry's generation becomes the id's plus one.
    bool take(uint id);
    // Released indices are handed out again first.
    ErrorCode release(uint id);
    // The id's index lies in the dispenser and holds the taken mark of the id's generation.
    bool isTaken(uint id) const;
};
