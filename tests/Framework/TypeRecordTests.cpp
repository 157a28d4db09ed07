/*
 * Checks the string hash and the hash combiner against worked values, then the per-type records
 * that REFLECT_TYPE and TypeRecordOf provide, and last the linked list built by PushRegistration.
 * The record tests lean on the hash tests, because they compare m_hash with HashString of the
 * expected name.
 */
#include "TypeRecord.h"

#include "Application.h"
#include "InputMapper.h"
#include "System/ComponentBase.h"
#include "System/SystemBase.h"
#include "ThreadPool.h"
#include "ValueTypes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
    struct Registration
    {
        int m_value;
        Registration* m_next;
    };

    // A double followed by an int usually leaves tail padding, so comparing m_size with sizeof
    // would catch a plain sum of the member sizes.
    struct Probe
    {
        double a;
        int b;
    };
}

REFLECT_TYPE(Probe, "Tests::Probe");

TEST(TypeRecord, HashOfKnownNames)
{
    // The expected values follow hash = hash * 65599 + character, starting from 0: "ab" gives 97 *
    // 65599 + 98 = 6363201. Null and empty text share the hash 0.
    const struct
    {
        const char* text;
        uint64 hash;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"a", 97},
        {"ab", 6363201},
        {"Runtime::CameraNode", 2983888132439749471ull},
        // A byte above 0x7f adds a negative value.
        {"\xe9", uint64(-23)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HashString(c.text), c.hash) << (c.text ? c.text : "(null)");
}

TEST(TypeRecord, HighBytesDifferFromUnsignedHash)
{
    const char* text = "caf\xc3\xa9";
    // Read as unsigned, each of the two high bytes counts 256 more, so the results differ by 256 *
    // 65599 + 256 = 16793600.
    uint64 unsignedHash = 0;
    for (const char* c = text; *c; ++c)
        unsignedHash = unsignedHash * 65599 + uint8(*c);
    EXPECT_NE(HashString(text), unsignedHash);
}

TEST(TypeRecord, HashCombine)
{
    EXPECT_EQ(HashCombine(0, 0), 0x9e3779b9ull);
    // With the top bit set, the left shift drops bits and a signed right shift would give a
    // different result.
    const uint64 seed = 0xfedcba9876543210ull;
    const uint64 value = 12345;
    EXPECT_EQ(HashCombine(seed, value), seed ^ (value + 0x9e3779b9ull + (seed << 6) + (seed >> 2)));
    // The constant is added as an unsigned 64-bit value: no sign extension into the upper half.
    EXPECT_EQ(HashCombine(0, ~0ull) , 0x9e3779b8ull);
}

TEST(TypeRecord, RecordHoldsNameHashAndSize)
{
    const TypeRecord& record = TypeRecordOf<Probe>();
    EXPECT_STREQ(record.m_name, "Tests::Probe");
    EXPECT_EQ(record.m_hash, HashString("Tests::Probe"));
    EXPECT_EQ(record.m_size, sizeof(Probe));
    // Both calls must yield the same object, which lets code identify a type by its record's
    // address.
    EXPECT_EQ(&record, &TypeRecordOf<Probe>());
}

TEST(TypeRecord, EngineTypesCarryTheirQualifiedNames)
{
    const struct
    {
        const TypeRecord& record;
        const char* name;
        uint64 size;
    } cases[] = {
        {TypeRecordOf<Application>(), "Application", sizeof(Application)},
        {TypeRecordOf<InputMapper>(), "InputMapper", sizeof(InputMapper)},
        {TypeRecordOf<ThreadPool>(), "ThreadPool", sizeof(ThreadPool)},
        {TypeRecordOf<System::SystemBase>(), "System::SystemBase", sizeof(System::SystemBase)},
        {TypeRecordOf<System::ComponentBase>(), "System::ComponentBase", sizeof(System::ComponentBase)},
        {TypeRecordOf<glm::vec3>(), "glm::vec3", 12},
        {TypeRecordOf<std::string>(), "std::string", sizeof(std::string)},
    };
    for (const auto& c : cases)
    {
        EXPECT_STREQ(c.record.m_name, c.name);
        EXPECT_EQ(c.record.m_hash, HashString(c.name)) << c.name;
        EXPECT_EQ(c.record.m_size, c.size) << c.name;
    }
}

TEST(TypeRecord, RegistrationListIsLastInFirstOut)
{
    Registration* head = nullptr;
    Registration records[3] = {{1, nullptr}, {2, nullptr}, {3, nullptr}};
    // Each push makes the new record the head and links it to the previous one, so pushing 1, 2, 3
    // is walked as 3, 2, 1. The nodes belong to the caller and must outlive the list.
    for (Registration& record : records)
        PushRegistration(head, &record);
    std::vector<int> walked;
    for (Registration* r = head; r; r = r->m_next)
        walked.push_back(r->m_value);
    EXPECT_EQ(walked, (std::vector<int>{3, 2, 1}));
}
