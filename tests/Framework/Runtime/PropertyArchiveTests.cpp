/*
 * Checks how node properties turn into archive text and back. The fixture owns one archive and
 * calls a property's own m_serialize and m_deserialize callbacks on an object that holds the value
 * under "m_data" and the flag word under "m_flags". Written objects are flattened into a map of
 * texts for comparison, while objects for reading can also be built by hand to cover missing or
 * odd members. Further tests follow the flag word into the node's connector map, swap in custom
 * callbacks, and check the text helpers on their own.
 */
#include "NodeTestSupport.h"

#include "Runtime/Internal/ArchiveText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

using namespace Runtime;
using Runtime::Internal::FindMember;
using Runtime::Internal::GetText;
using TestSupport::PropertyNode;

namespace
{
    // Member path ("" for "m_data" itself, else a component key) to its text; a text of
    // nullptr names a member without text.
    using Texts = std::map<std::string, const char*>;

    // GoogleTest builds a new fixture for each test, so archive contents do not carry over from
    // one test to the next.
    struct ArchiveFixture : ::testing::Test
    {
        // Declared before m_archive, which is constructed with its address and, by reverse order,
        // destroyed first.
        char m_storage[64];
        Archive m_archive{m_storage, sizeof(m_storage)};

        // The returned object is part of the archive tree, so it is usable only while m_archive
        // lives.
        Archive::Value& serialize(PropertyNode& node, const char* name)
        {
            NodeProperty& property = *node.findProperty(name);
            Archive::Value& object = m_archive.m_root.createValueForKey(Archive::Key(name));
            property.m_serialize(property, m_archive, object);
            return object;
        }

        // The callback gets the node as well as the property, because a change of flags can alter
        // the node's m_nodeRefs.
        void deserialize(PropertyNode& node, const char* name, const Archive::Value& object)
        {
            NodeProperty& property = *node.findProperty(name);
            property.m_deserialize(node, property, object);
        }

        // An object holding "m_data" with the texts.
        Archive::Value& make(const char* name, const Texts& texts)
        {
            Archive::Value& object = m_archive.m_root.createValueForKey(Archive::Key(name));
            Archive::Value& data = object.createValueForKey(Archive::Key("m_data"));
            for (const auto& [key, text] : texts)
            {
                Archive::Value& target = key.empty() ? data : data.createValueForKey(Archive::Key(key.c_str()));
                // The type is set even when no text follows, so a nullptr entry becomes a text
                // value that holds no text, which is not the same as an empty string.
                target.m_type = Archive::VALUE_TYPE_TEXT;
                if (text)
                    Runtime::Internal::StoreText(m_archive, target, text);
            }
            return object;
        }

        // Without "m_data" the result is an empty map. A value without members comes back under
        // the key "", as for a float; a vector comes back under "x", "y" and so on. The map holds
        // the pointers from GetText, not copies, so it should not outlive the archive's texts.
        static Texts Read(const Archive::Value& object)
        {
            Texts texts;
            const Archive::Value* data = FindMember(object, "m_data");
            if (!data)
                return texts;
            if (data->m_members.empty())
                texts[""] = GetText(*data);
            for (const auto& [key, member] : data->m_members)
                texts[key.m_name] = GetText(member);
            return texts;
        }
    };

    // Equal sizes plus a lookup of each expected key catch both missing and surplus members. A
    // failing ASSERT leaves just this helper; the calling test goes on.
    void ExpectTexts(const Texts& actual, const Texts& expected, const char* name)
    {
        ASSERT_EQ(actual.size(), expected.size()) << name;
        for (const auto& [key, text] : expected)
        {
            ASSERT_EQ(actual.count(key), 1u) << name << ": " << key;
            EXPECT_STREQ(actual.at(key), text) << name << ": " << key;
        }
    }
}

TEST_F(ArchiveFixture, ValuesWriteTheirTextsAndReadThemBack)
{
    // One row is a full round trip: set fills the source node, texts is the form expected in the
    // archive, and check looks at a second node that was read from it.
    struct Case
    {
        const char* name;
        const char* property;
        std::function<void(PropertyNode&)> set;
        Texts texts;
        std::function<void(const PropertyNode&)> check;
    };
    // Floats are written with six decimals, so a row may read back a different value: 0.1234567 is
    // stored as "0.123457" and 0.0000004 becomes 0. Line ends are normalized on writing: in
    // "p\r\nq\rr\ns" the lone CR is dropped and the lone LF becomes CR LF, giving "p\r\nqr\r\ns".
    // Reading leaves LF alone, so the result is "p\nqr\ns". The smallest int is spelled as a
    // subtraction because 2147483648 does not fit an int literal.
    const Case cases[] = {
        {"float", "m_float", [](PropertyNode& n) { n.m_float = 0.5f; }, {{"", "0.500000"}},
         [](const PropertyNode& n) { EXPECT_EQ(n.m_float, 0.5f); }},
        {"float of six decimals", "m_float", [](PropertyNode& n) { n.m_float = 0.1234567f; }, {{"", "0.123457"}},
         [](const PropertyNode& n) { EXPECT_EQ(n.m_float, 0.123457f); }},
        {"float below the sixth decimal", "m_float", [](PropertyNode& n) { n.m_float = 0.0000004f; },
         {{"", "0.000000"}}, [](const PropertyNode& n) { EXPECT_EQ(n.m_float, 0.0f); }},
        // Floats whose "%f" text is longer than 31 characters keep every integer digit.
        {"float -1e30", "m_float", [](PropertyNode& n) { n.m_float = -1e30f; },
         {{"", "-1000000015047466219876688855040.000000"}},
         [](const PropertyNode& n) { EXPECT_EQ(n.m_float, -1e30f); }},
        {"float -1e31", "m_float", [](PropertyNode& n) { n.m_float = -1e31f; },
         {{"", "-9999999848243207295109594873856.000000"}},
         [](const PropertyNode& n) { EXPECT_EQ(n.m_float, -1e31f); }},
        {"float 1e32", "m_float", [](PropertyNode& n) { n.m_float = 1e32f; },
         {{"", "100000003318135351409612647563264.000000"}},
         [](const PropertyNode& n) { EXPECT_EQ(n.m_float, 1e32f); }},
        {"float 3.4e38", "m_float", [](PropertyNode& n) { n.m_float = 3.4e38f; },
         {{"", "339999995214436424907732413799364296704.000000"}},
         [](const PropertyNode& n) { EXPECT_EQ(n.m_float, 3.4e38f); }},
        {"vec2", "m_vec2", [](PropertyNode& n) { n.m_vec2 = {-1.25f, 8.0f}; }, {{"x", "-1.250000"}, {"y", "8.000000"}},
         [](const PropertyNode& n) { EXPECT_EQ(n.m_vec2, glm::vec2(-1.25f, 8.0f)); }},
        {"vec3", "m_vec3", [](PropertyNode& n) { n.m_vec3 = {0.5f, 1e32f, -2.0f}; },
         {{"x", "0.500000"}, {"y", "100000003318135351409612647563264.000000"}, {"z", "-2.000000"}},
         [](const PropertyNode& n) { EXPECT_EQ(n.m_vec3, glm::vec3(0.5f, 1e32f, -2.0f)); }},
        {"vec4", "m_vec4", [](PropertyNode& n) { n.m_vec4 = {9.0f, 8.0f, 7.0f, 6.5f}; },
         {{"x", "9.000000"}, {"y", "8.000000"}, {"z", "7.000000"}, {"w", "6.500000"}},
         [](const PropertyNode& n) { EXPECT_EQ(n.m_vec4, glm::vec4(9.0f, 8.0f, 7.0f, 6.5f)); }},
        {"int", "m_int", [](PropertyNode& n) { n.m_int = -2147483647 - 1; }, {{"", "-2147483648"}},
         [](const PropertyNode& n) { EXPECT_EQ(n.m_int, -2147483647 - 1); }},
        {"uint", "m_uint", [](PropertyNode& n) { n.m_uint = 4294967295u; }, {{"", "4294967295"}},
         [](const PropertyNode& n) { EXPECT_EQ(n.m_uint, 4294967295u); }},
        {"bool true", "m_bool", [](PropertyNode& n) { n.m_bool = true; }, {{"", "true"}},
         [](const PropertyNode& n) { EXPECT_TRUE(n.m_bool); }},
        {"bool false", "m_bool", [](PropertyNode& n) { n.m_bool = false; }, {{"", "false"}},
         [](const PropertyNode& n) { EXPECT_FALSE(n.m_bool); }},
        {"text with CR LF", "m_text", [](PropertyNode& n) { n.m_text = "p\r\nq\rr\ns"; }, {{"", "p\r\nqr\r\ns"}},
         [](const PropertyNode& n) { EXPECT_EQ(n.m_text, "p\nqr\ns"); }},
        {"empty text", "m_text", [](PropertyNode& n) { n.m_text.clear(); }, {{"", ""}},
         [](const PropertyNode& n) { EXPECT_EQ(n.m_text, ""); }},
        {"uvec3", "m_gridResolution", [](PropertyNode& n) { n.m_gridResolution = {0, 64, 4294967295u}; },
         {{"x", "0"}, {"y", "64"}, {"z", "4294967295"}},
         [](const PropertyNode& n) { EXPECT_EQ(n.m_gridResolution, glm::uvec3(0, 64, 4294967295u)); }},
    };
    for (const Case& c : cases)
    {
        PropertyNode source;
        c.set(source);
        // Set on the source only, so the "1" in the archive and the flag on the target can come
        // from nowhere but the round trip.
        source.findProperty(c.property)->m_flags = PROPERTY_FLAG_HIDDEN;
        const Archive::Value& object = serialize(source, c.property);
        ExpectTexts(Read(object), c.texts, c.name);
        const Archive::Value* flags = FindMember(object, "m_flags");
        ASSERT_NE(flags, nullptr) << c.name;
        EXPECT_STREQ(GetText(*flags), "1") << c.name;

        // A new node with default values, so what check sees was brought over by the archive.
        PropertyNode target;
        deserialize(target, c.property, object);
        // The check callbacks carry no label of their own; the trace adds the row's name to their
        // failures.
        SCOPED_TRACE(c.name);
        c.check(target);
        EXPECT_EQ(target.findProperty(c.property)->m_flags, uint(PROPERTY_FLAG_HIDDEN));
    }
}

TEST_F(ArchiveFixture, BoolTextsReadAsAFloatFirst)
{
    struct Case
    {
        const char* text; // null: a member without text
        bool expected;
    };
    // Only two kinds of text give false: the whole word "false" in any case, and a number equal to
    // zero, such as "0.0", "-0" or " 0". Everything else gives true, including "falsey", "nan", an
    // empty text and no text at all. "2abc" counts as its leading number 2.
    const Case cases[] = {
        {"false", false}, {"FALSE", false}, {"fAlSe", false}, {"0", false},     {"0.0", false},
        {"-0", false},    {"true", true},   {"1", true},      {"nan", true},    {"f", true},
        {"falsey", true}, {"no", true},     {"null", true},   {nullptr, true},  {"0.5", true},
        {"", true},       {"inf", true},    {"2abc", true},   {" 0", false},
    };
    for (const Case& c : cases)
    {
        // Both starting values are tried, so a reader that left the value as it was would fail one
        // of the two passes.
        for (const bool before : {false, true})
        {
            PropertyNode node;
            node.m_bool = before;
            deserialize(node, "m_bool", make("m_bool", {{"", c.text}}));
            EXPECT_EQ(node.m_bool, c.expected) << (c.text ? c.text : "(no text)") << ", was " << before;
        }
    }
}

TEST_F(ArchiveFixture, MissingAndEmptyMembers)
{
    PropertyNode node;

    // A vector reads only the components it finds; one without text reads as "null".
    deserialize(node, "m_vec3", make("m_vec3", {{"y", "7.5"}}));
    // Only y was present; 1 and 3 are the values the node started with.
    EXPECT_EQ(node.m_vec3, glm::vec3(1.0f, 7.5f, 3.0f));
    deserialize(node, "m_vec4", make("m_vec4", {{"z", nullptr}, {"w", "-1"}}));
    // The z member exists but has no text, and "null" read as a number is 0. The absent x and y
    // keep their 1 and 2.
    EXPECT_EQ(node.m_vec4, glm::vec4(1.0f, 2.0f, 0.0f, -1.0f));
    deserialize(node, "m_gridResolution", make("m_gridResolution", {{"x", "12"}, {"z", "-3"}}));
    // The absent y keeps its 5, and "-3" becomes 0 because a negative number is not accepted for
    // an unsigned component.
    EXPECT_EQ(node.m_gridResolution, glm::uvec3(12, 5, 0));

    // "m_data" without text.
    deserialize(node, "m_float", make("m_float", {{"", nullptr}}));
    EXPECT_EQ(node.m_float, 0.0f);
    deserialize(node, "m_int", make("m_int", {{"", nullptr}}));
    EXPECT_EQ(node.m_int, 0);
    deserialize(node, "m_uint", make("m_uint", {{"", nullptr}}));
    EXPECT_EQ(node.m_uint, 0u);
    deserialize(node, "m_text", make("m_text", {{"", nullptr}}));
    // A string property takes the placeholder literally, whereas the number properties above turn
    // it into 0.
    EXPECT_EQ(node.m_text, "null");

    // No "m_data" at all: the values stay.
    PropertyNode untouched;
    Archive::Value& empty = m_archive.m_root.createValueForKey(Archive::Key("empty"));
    for (const char* name : {"m_float", "m_vec2", "m_int", "m_uint", "m_bool", "m_text", "m_gridResolution"})
        deserialize(untouched, name, empty);
    // Comparing with a second new node keeps the test independent of the actual default values.
    const PropertyNode defaults;
    EXPECT_EQ(untouched.m_float, defaults.m_float);
    EXPECT_EQ(untouched.m_vec2, defaults.m_vec2);
    EXPECT_EQ(untouched.m_int, defaults.m_int);
    EXPECT_EQ(untouched.m_uint, defaults.m_uint);
    EXPECT_EQ(untouched.m_bool, defaults.m_bool);
    EXPECT_EQ(untouched.m_text, defaults.m_text);
    EXPECT_EQ(untouched.m_gridResolution, defaults.m_gridResolution);
}

TEST_F(ArchiveFixture, TheModifierFlagEntersAndLeavesTheConnectorMap)
{
    PropertyNode node;
    NodeProperty& property = *node.findProperty("m_vec2");
    // m_nodeRefs is keyed by the hash of the property name, and its entry points to the property's
    // own modifier list.
    const uint64 hash = HashString("m_vec2");
    // One link is put in beforehand, to show that reading flags neither clears the list nor adds
    // to it.
    ASSERT_TRUE(property.m_modifiers->addLink(12));

    // The object holds only "m_flags", so the vector's value plays no part in these reads.
    const auto readFlags = [&](const char* text) {
        Archive::Value& object = m_archive.m_root.createValueForKey(Archive::Key("flags"));
        Runtime::Internal::StoreText(m_archive, object.createValueForKey(Archive::Key("m_flags")), text);
        deserialize(node, "m_vec2", object);
    };
    readFlags("8");
    EXPECT_EQ(property.m_flags, uint(PROPERTY_FLAG_MODIFIED));
    ASSERT_EQ(node.m_nodeRefs.count(hash), 1u);
    EXPECT_EQ(node.m_nodeRefs.at(hash), property.m_modifiers);
    EXPECT_EQ(property.m_modifiers->getCount(), 1u) << "the links are the reader's to fill";

    // An unchanged flag word leaves the map alone.
    node.m_nodeRefs.erase(hash);
    readFlags("8");
    EXPECT_EQ(node.m_nodeRefs.count(hash), 0u);
    // Put back, so the next read has an entry to remove when the modified bit goes.
    node.m_nodeRefs[hash] = property.m_modifiers;

    readFlags("0");
    EXPECT_EQ(property.m_flags, 0u);
    EXPECT_EQ(node.m_nodeRefs.count(hash), 0u);

    // 12 is the modified bit 8 plus the keyframed bit 4. Going on to 4 clears only the modified
    // bit, and that alone must take the entry out again, although the word is not zero.
    readFlags("12");
    EXPECT_EQ(node.m_nodeRefs.count(hash), 1u);
    readFlags("4");
    EXPECT_EQ(property.m_flags, uint(PROPERTY_FLAG_KEYFRAMED));
    EXPECT_EQ(node.m_nodeRefs.count(hash), 0u);

    // A link property's own entry is not touched by other properties' flags.
    EXPECT_EQ(node.m_nodeRefs.count(HashString("m_generators")), 1u);

    // Without "m_flags" the word stays.
    deserialize(node, "m_vec2", make("m_vec2", {{"x", "3"}}));
    EXPECT_EQ(property.m_flags, uint(PROPERTY_FLAG_KEYFRAMED));
}

TEST_F(ArchiveFixture, CustomCallbacksReplaceTheEncoding)
{
    // Records what a callback was handed. The callbacks are lambdas without captures, so they
    // reach their record through the user pointer, which is set separately for writing and
    // reading.
    struct Calls
    {
        void* value = nullptr;
        const Archive::Value* data = nullptr;
        int count = 0;
    } written, read;

    PropertyNode node;
    NodeProperty& property = *node.findProperty("m_float");
    property.m_customSerialize = [](void* value, Archive& archive, Archive::Value& data, void* user) {
        Calls& calls = *static_cast<Calls*>(user);
        calls.value = value;
        calls.data = &data;
        ++calls.count;
        Runtime::Internal::StoreText(archive, data, "custom");
    };
    property.m_customSerializeData = &written;
    property.m_customDeserialize = [](void* value, const Archive::Value& data, void* user) {
        Calls& calls = *static_cast<Calls*>(user);
        calls.value = value;
        calls.data = &data;
        ++calls.count;
    };
    property.m_customDeserializeData = &read;
    // The flag word is still written by the normal path; custom callbacks take over "m_data"
    // alone.
    property.m_flags = 6;

    const Archive::Value& object = serialize(node, "m_float");
    EXPECT_EQ(written.count, 1);
    // The callback gets the address of the node's field itself, not of a copy.
    EXPECT_EQ(written.value, &node.m_float);
    EXPECT_EQ(written.data, FindMember(object, "m_data"));
    ExpectTexts(Read(object), {{"", "custom"}}, "custom");
    EXPECT_STREQ(GetText(*FindMember(object, "m_flags")), "6");

    // The custom reader stores nothing, so 9 must survive; the built-in one would have parsed
    // "custom" over it.
    node.m_float = 9.0f;
    deserialize(node, "m_float", object);
    EXPECT_EQ(read.count, 1);
    EXPECT_EQ(read.value, &node.m_float);
    EXPECT_EQ(read.data, FindMember(object, "m_data"));
    EXPECT_EQ(node.m_float, 9.0f) << "the custom reader decides";
}

TEST_F(ArchiveFixture, AnAssetReferenceWritesAnEmptyDataMember)
{
    PropertyNode node;
    node.m_script.m_id = 3;
    node.findProperty("m_script")->m_flags = 2;
    const Archive::Value& object = serialize(node, "m_script");
    const Archive::Value* data = FindMember(object, "m_data");
    ASSERT_NE(data, nullptr);
    // The member exists but has neither text nor children, so the asset's id is not part of what
    // the property itself writes.
    EXPECT_FALSE(data->m_data.isValid());
    EXPECT_TRUE(data->m_members.empty());
    EXPECT_STREQ(GetText(*FindMember(object, "m_flags")), "2");
    // Changed after writing, so a read that restored 3 or reset the id would be noticed.
    node.m_script.m_id = 4;
    deserialize(node, "m_script", object);
    EXPECT_EQ(node.m_script.m_id, 4);
}

TEST_F(ArchiveFixture, ArchiveTextHelpers)
{
    // The same value is stored into three times; each store has to replace the text before it.
    Archive::Value value;
    // The text is 47 characters long: a sign, 39 integer digits, the point and six decimals.
    Runtime::Internal::StoreFloat(m_archive, value, -3.4e38f);
    EXPECT_STREQ(GetText(value), "-339999995214436424907732413799364296704.000000");
    EXPECT_EQ(value.m_type, uint(Archive::VALUE_TYPE_TEXT));
    Runtime::Internal::StoreInt(m_archive, value, -5);
    EXPECT_STREQ(GetText(value), "-5");
    // Above the largest int, so passing through a signed conversion would give a negative text.
    Runtime::Internal::StoreUint(m_archive, value, 4000000000u);
    EXPECT_STREQ(GetText(value), "4000000000");
    Archive::Value object;
    Runtime::Internal::StoreText(m_archive, object.createValueForKey(Archive::Key("a")), "one");
    ASSERT_NE(FindMember(object, "a"), nullptr);
    EXPECT_STREQ(GetText(*FindMember(object, "a")), "one");
    // Looking up an absent key gives null, which callers must test before using the result.
    EXPECT_EQ(FindMember(object, "b"), nullptr);
}

TEST(PropertyHelpers, InsertThousandsSeparators)
{
    struct Case
    {
        const char* text;
        const char* expected;
    };
    // Groups are counted from the right, with no separator in front: "100000" becomes "100'000",
    // and 15 digits take four separators.
    const Case cases[] = {
        {"10000000", "10'000'000"}, {"1234", "1'234"}, {"999", "999"}, {"", ""}, {"1", "1"}, {"100000", "100'000"},
        {"123456789012345", "123'456'789'012'345"},
    };
    for (const Case& c : cases)
    {
        // The separators are inserted in place, so the buffer needs spare room: the longest case
        // grows from 15 to 19 characters plus the terminator.
        char buffer[32] = {};
        std::strcpy(buffer, c.text);
        Runtime::Internal::InsertThousandsSeparators(buffer);
        EXPECT_STREQ(buffer, c.expected) << c.text;
    }
}

TEST(PropertyHelpers, TheTooltipShowsTheTypeNameAfterItsLastColon)
{
    struct Case
    {
        const char* type;
        const char* label;
    };
    // The label is what follows the last colon, even when that colon lies inside a template
    // argument, as in the NodeRef row. Asset references are the exception and read "Asset"
    // whichever asset type they name. A null type name gives "<undefined>".
    const Case cases[] = {
        {"glm::vec3", "vec3"},
        {"std::string", "string"},
        {"float", "float"},
        {"Runtime::AssetRef<Runtime::ASSET_TYPE_TEXTURE>", "Asset"},
        {"Runtime::AssetRef<Runtime::ASSET_TYPE_SCRIPT>", "Asset"},
        {"Runtime::NodeRef<Runtime::NODE_SYSTEM_SCENE>", "NODE_SYSTEM_SCENE>"},
        {"Compositing::Internal::BlendMode", "BlendMode"},
        {nullptr, "<undefined>"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(Runtime::Internal::GetPropertyTypeLabel(c.type), c.label) << (c.type ? c.type : "null");
}
