#pragma once

#include "Archive.h"

// How the runtime writes its numbers and texts into archive values and finds members again.
namespace Runtime::Internal
{
    // The member of an object value under the key, or null.
    const Archive::Value* FindMember(const Archive::Value& object, const char* key);
    // The value's text, "null" when it refers to none.
    inline const char* GetText(const Archive::Value& value)
    {
        return value.m_data.getText();
    }

    // Copies the text into the archive's storage and makes the value a text referring to it; a
    // storage that cannot take it leaves the value a text that refers to none.
    void StoreText(Archive& archive, Archive::Value& value, const char* text);
    // "%f" with every digit of the integer part, so the largest floats keep their value.
    void StoreFloat(Archive& archive, Archive::Value& value, float number);
    void StoreInt(Archive& archive, Archive::Value& value, int number);
    void StoreUint(Archive& archive, Archive::Value& value, uint number);

    // Room for the "%f" text of any float: 39 integer digits, sign, point, six decimals.
    constexpr uint FLOAT_TEXT_CAPACITY = 48;
    // Writes the "%f" text of the number; returns its length.
    uint FormatFloat(char (&text)[FLOAT_TEXT_CAPACITY], float number);
}
