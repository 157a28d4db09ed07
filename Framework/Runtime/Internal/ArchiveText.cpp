/*
 * Converts numbers and texts to archive values: each number is first printed into a stack buffer,
 * then passes through StoreText, which has the archive keep its own copy, so the buffer may die on
 * return.
 */
#include "Runtime/Internal/ArchiveText.h"

#include <cstdio>

namespace Runtime::Internal
{
    const Archive::Value* FindMember(const Archive::Value& object, const char* key)
    {
        const auto found = object.m_members.find(Archive::Key(key));
        // The pointer leads into the object's own member map, so it is good only while that member
        // exists.
        return found == object.m_members.end() ? nullptr : &found->second;
    }

    void StoreText(Archive& archive, Archive::Value& value, const char* text)
    {
        value.m_data = archive.createString(text);
        value.m_type = Archive::VALUE_TYPE_TEXT;
    }

    uint FormatFloat(char (&text)[FLOAT_TEXT_CAPACITY], float number)
    {
        // A 32-byte buffer would cut the integer digits of floats from 1e31 on (1e30 when
        // negative), and the value read back would be a different number.
        const int length = std::snprintf(text, sizeof(text), "%f", double(number));
        // The longest text, 47 characters, fits with its terminator, so the length is that of the
        // whole text; a failed print counts as 0.
        return length < 0 ? 0 : uint(length);
    }

    void StoreFloat(Archive& archive, Archive::Value& value, float number)
    {
        char text[FLOAT_TEXT_CAPACITY];
        FormatFloat(text, number);
        StoreText(archive, value, text);
    }

    void StoreInt(Archive& archive, Archive::Value& value, int number)
    {
        char text[32];
        std::snprintf(text, sizeof(text), "%d", number);
        StoreText(archive, value, text);
    }

    void StoreUint(Archive& archive, Archive::Value& value, uint number)
    {
        char text[32];
        std::snprintf(text, sizeof(text), "%u", number);
        StoreText(archive, value, text);
    }
}
