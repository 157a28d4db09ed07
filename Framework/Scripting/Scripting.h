#pragma once

#include "Error.h"
#include "TypeRecord.h"

#include <glm/vec4.hpp>

#include <map>

// JavaScript for the code nodes and the cloning code affector: every thread that runs a script
// owns one Duktape context, created on its first run; values reach a script as globals.
namespace Scripting
{
    enum ValueType : uint
    {
        VALUE_TYPE_NUMBER = 0,
        VALUE_TYPE_VEC3 = 1,
        VALUE_TYPE_MAT3 = 2,
        VALUE_TYPE_MAP = 3,
        VALUE_TYPE_UNDEFINED = 4,
    };

    // A number, a 3-vector, a 3x3 matrix (column-major: row i, column j at m_data[3j + i]) or a
    // map of named values, handed to a script and read back from it.
    struct Value
    {
        // Members are found and ordered by the hash of their name alone: two names of one hash
        // are one member, which keeps the name it was inserted with.
        struct Key
        {
            static constexpr uint INLINE_NAME_CAPACITY = 48;

            uint64 m_hash = 0;
            char* m_heapName = nullptr; // names longer than 47 characters
            char m_inlineName[INLINE_NAME_CAPACITY] = {};

            Key() = default;
            explicit Key(const char* name);
            Key(const Key& other);
            Key(Key&& other) noexcept;
            Key& operator=(const Key& other);
            Key& operator=(Key&& other) noexcept;
            ~Key();

            const char* getName() const { return m_heapName ? m_heapName : m_inlineName; }
            bool operator<(const Key& other) const { return m_hash < other.m_hash; }
        };

        const TypeRecord* m_typeRecord;
        uint m_type = VALUE_TYPE_UNDEFINED;
        float m_data[9] = {};
        std::map<Key, Value> m_members;

        Value();

        ErrorCode clear();
        void setVec3(const glm::vec4& v);
        // Makes this value a map (its data untouched) and returns the member of that name,
        // cleared when it existed.
        Value& createValueForKey(const char* name);
        Value& operator[](const Key& key);
    };

    // Starts the script reload thread when the application watches its files; nothing otherwise.
    ErrorCode Initialize();
    // Stops and forgets the reload thread; tear-down, before the main thread's context goes.
    void ReleaseReloadThread();
    // Destroys the main thread's context; tear-down, when no other thread runs scripts any more.
    void ReleaseMainThreadContext();
}

REFLECT_TYPE(Scripting::Value, "Scripting::Value");
