// Script values: maps with hashed member names, deep copies, and their exchange with a script
// through globals (numbers, vectors, matrices in column order, nested maps).
#include "ScriptingTestSupport.h"

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace Scripting;
using TestSupport::LogCapture;
using TestSupport::MainThreadScripts;
using TestSupport::Matrix;
using TestSupport::Number;
using TestSupport::RunForNumber;
using TestSupport::RunScript;
using TestSupport::ScopedScript;
using TestSupport::ScriptMediaRoot;
using TestSupport::Vector;

namespace
{
    // Two names of one sdbm hash.
    const char* const COLLIDING_FIRST = "mmmmmmmmmmmmmmm";
    // Both are also valid script identifiers, which the exchange test needs to use them as
    // globals.
    const char* const COLLIDING_SECOND = "dgrapffroqmojkf";

    using Members = std::vector<std::pair<const char*, Value>>;

    // The type is set explicitly so that an empty list gives a map too. When two names share a
    // hash, the later value replaces the earlier one under the first name.
    Value Map(const Members& members)
    {
        Value value;
        value.m_type = VALUE_TYPE_MAP;
        for (const auto& [name, member] : members)
            value.createValueForKey(name) = member;
        return value;
    }

    // The whole value as text: kind, the nine floats and the members by name.
    std::string Describe(const Value& value)
    {
        // Lets whole values be compared as text, nested maps included. The stream prints six
        // significant digits, so the tests keep to short numbers; a smaller difference would not
        // show.
        std::ostringstream text;
        text << "kind " << value.m_type << " [";
        for (float element : value.m_data)
            text << element << ' ';
        text << "]";
        for (const auto& [key, member] : value.m_members)
            text << " {" << key.getName() << ": " << Describe(member) << "}";
        return text.str();
    }
}

TEST(ScriptValue, KeysAndMembers)
{
    Value value = Number(3.0f);
    value.m_data[1] = 9.0f;
    // Adding a member turns the number into a map in place.
    Value& member = value.createValueForKey("a");
    EXPECT_EQ(value.m_type, VALUE_TYPE_MAP);
    EXPECT_EQ(value.m_data[0], 3.0f) << "the map keeps its data";
    EXPECT_EQ(value.m_data[1], 9.0f);
    EXPECT_EQ(member.m_type, VALUE_TYPE_UNDEFINED);
    member = Vector(1.0f, 2.0f, 3.0f);
    // Returns the same object rather than a new one, so the older reference sees the cleared value
    // as well.
    Value& again = value.createValueForKey("a");
    EXPECT_EQ(&again, &member);
    EXPECT_EQ(Describe(again), Describe(Value())) << "an existing member is cleared";

    // Members are found by the hash alone; the first name stays.
    value.createValueForKey(COLLIDING_FIRST) = Number(1.0f);
    // The following checks mean nothing unless the hashes really are equal, so the test stops here
    // if they are not.
    ASSERT_EQ(HashString(COLLIDING_FIRST), HashString(COLLIDING_SECOND));
    value.createValueForKey(COLLIDING_SECOND) = Number(2.0f);
    // The member "a" and one member for the colliding pair.
    EXPECT_EQ(value.m_members.size(), 2u);
    const Value::Key second(COLLIDING_SECOND);
    EXPECT_EQ(value[second].m_data[0], 2.0f);
    EXPECT_STREQ(value.m_members.find(second)->first.getName(), COLLIDING_FIRST);

    // The two lengths lie on either side of the limit: 47 characters plus the terminator fit in
    // the key itself, while 48 need an allocation.
    const std::string inlineName(47, 'i');
    const std::string heapName(48, 'h');
    const Value::Key shortKey(inlineName.c_str());
    const Value::Key longKey(heapName.c_str());
    EXPECT_EQ(shortKey.m_heapName, nullptr);
    EXPECT_EQ(std::string(shortKey.getName()), inlineName);
    ASSERT_NE(longKey.m_heapName, nullptr);
    EXPECT_EQ(std::string(longKey.getName()), heapName);
    EXPECT_EQ(longKey.m_hash, HashString(heapName.c_str()));
    // Indexing with a key not yet present adds the member, and the key stored in the map has a
    // heap name of its own.
    value[longKey] = Number(4.0f);

    // Copies are deep: heap names and nested members are duplicated.
    value.createValueForKey("nested").createValueForKey("x") = Number(5.0f);
    const Value copy(value);
    EXPECT_EQ(Describe(copy), Describe(value));
    const Value::Key& copiedLong = copy.m_members.find(longKey)->first;
    // Each key owns its heap name. A shared pointer would be left dangling once one of the two
    // maps was destroyed.
    EXPECT_NE(copiedLong.m_heapName, value.m_members.find(longKey)->first.m_heapName);
    Value assigned;
    assigned = copy;
    // Clears the nested map of the source and fills it again. The copies must still hold 5 there,
    // the one made by assignment as well as the one it was assigned from.
    value.createValueForKey("nested").createValueForKey("x") = Number(6.0f);
    EXPECT_EQ(Describe(assigned), Describe(copy));
    EXPECT_NE(Describe(assigned), Describe(value));
    EXPECT_EQ(assigned.m_typeRecord, &TypeRecordOf<Value>());

    // Clearing resets the type and the nine floats as well as the members, so the result equals a
    // default value.
    EXPECT_EQ(assigned.clear(), ERROR_CODE_NONE);
    EXPECT_EQ(Describe(assigned), Describe(Value()));

    // Starts from a full matrix to show that nothing of it remains: the type changes, elements 3
    // to 8 become zero, and the fourth component, 10, is dropped.
    Value vector = Matrix({1, 2, 3, 4, 5, 6, 7, 8, 9});
    vector.setVec3(glm::vec4(7.0f, 8.0f, 9.0f, 10.0f));
    EXPECT_EQ(Describe(vector), Describe(Vector(7.0f, 8.0f, 9.0f)));
    EXPECT_EQ(vector.m_data[3], 0.0f);
}

TEST(ScriptValue, ExchangeWithAScript)
{
    ScriptMediaRoot media;
    MainThreadScripts scripts;
    // The columns are (1, 2, 3), (4, 5, 6) and (7, 8, 9), so the script sees 1, 4, 7 as its first
    // row. Reading back stores the rows in sequence, so even an untouched matrix returns
    // transposed, as 1, 4, 7, 2, 5, 8, 3, 6, 9.
    const Value rowsBound = Matrix({1, 2, 3, 4, 5, 6, 7, 8, 9});
    // Each case binds its values, runs one script and compares everything read back. Elements that
    // are missing or not numbers keep what was bound: in the case with two rows, the NaN leaves
    // the 5 of the second row, and the absent third row stays 3, 6, 9, already in row order.
    const struct
    {
        const char* name;
        // Kept as a list rather than a map, so that both colliding names are still there for the
        // check of the globals after the run.
        Members in;
        const char* script;
        Members out;
    } cases[] = {
        {"number and vector in and out",
         {{"N", Number(2.0f)}, {"V", Vector(1.0f, 2.0f, 3.0f)}, {"OK", Number(0.0f)}},
         "OK = N === 2 && V.elements.join() === '1,2,3' ? 1 : 0; N = 5; V = $V([4, 5, 6]);",
         {{"N", Number(5.0f)}, {"V", Vector(4.0f, 5.0f, 6.0f)}, {"OK", Number(1.0f)}}},
        {"a string and NaN are ignored",
         {{"N", Number(2.0f)}, {"S", Number(3.0f)}, {"V", Vector(1.0f, 2.0f, 3.0f)}},
         "N = 'text'; S = NaN; V = $V([NaN, 7, 'x']);",
         {{"N", Number(2.0f)}, {"S", Number(3.0f)}, {"V", Vector(1.0f, 7.0f, 3.0f)}}},
        {"values without numbers to read keep theirs",
         {{"A", Vector(1.0f, 2.0f, 3.0f)}, {"B", Vector(1.0f, 2.0f, 3.0f)}, {"C", Vector(1.0f, 2.0f, 3.0f)},
          {"D", Number(1.0f)}},
         "A = 3; B = {}; C = {elements: 5}; D = true;",
         {{"A", Vector(1.0f, 2.0f, 3.0f)}, {"B", Vector(1.0f, 2.0f, 3.0f)}, {"C", Vector(1.0f, 2.0f, 3.0f)},
          {"D", Number(1.0f)}}},
        {"a matrix is seen in rows of its columns and read back in row order",
         {{"M", rowsBound}, {"OK", Number(0.0f)}},
         "OK = M.elements[0].join() === '1,4,7' && M.elements[1].join() === '2,5,8' && "
         "M.elements[2].join() === '3,6,9' ? 1 : 0;",
         {{"M", Matrix({1, 4, 7, 2, 5, 8, 3, 6, 9})}, {"OK", Number(1.0f)}}},
        {"a new matrix is read in row order",
         {{"M", rowsBound}},
         "M = $M([[10, 11, 12], [13, 14, 15], [16, 17, 18]]);",
         {{"M", Matrix({10, 11, 12, 13, 14, 15, 16, 17, 18})}}},
        {"two rows of elements keep the third of the current values",
         {{"M", rowsBound}},
         "M = {elements: [[10, 11, 12], [13, NaN, 15]]};",
         {{"M", Matrix({10, 11, 12, 13, 5, 15, 3, 6, 9})}}},
        {"a nested map is a plain object read back property by property",
         {{"P", Map({{"a", Number(1.0f)}, {"b", Vector(1.0f, 2.0f, 3.0f)}, {"c", Map({{"d", Number(4.0f)}})}})},
          {"OK", Number(0.0f)}},
         "OK = P.a === 1 && P.b.elements[2] === 3 && P.c.d === 4 && Object.keys(P).length === 3 ? 1 : 0;"
         "P.a = 9; P.b = $V([7, 8, 9]); P.c.d = 'no';",
         {{"P", Map({{"a", Number(9.0f)}, {"b", Vector(7.0f, 8.0f, 9.0f)}, {"c", Map({{"d", Number(4.0f)}})}})},
          {"OK", Number(1.0f)}}},
        {"a nested map replaced by a number keeps its members",
         {{"P", Map({{"a", Number(1.0f)}})}},
         "P = 3;",
         {{"P", Map({{"a", Number(1.0f)}})}}},
        {"two names of one hash are one global under the first name",
         {{COLLIDING_FIRST, Number(1.0f)}, {COLLIDING_SECOND, Number(2.0f)}, {"OK", Number(0.0f)}},
         "OK = mmmmmmmmmmmmmmm === 2 && typeof dgrapffroqmojkf === 'undefined' ? 1 : 0; mmmmmmmmmmmmmmm = 3;",
         {{COLLIDING_FIRST, Number(3.0f)}, {"OK", Number(1.0f)}}},
        {"an undefined value binds undefined and reads nothing",
         {{"U", Value()}, {"OK", Number(0.0f)}},
         "OK = typeof U === 'undefined' ? 1 : 0; U = 5;",
         {{"U", Value()}, {"OK", Number(1.0f)}}},
    };
    for (const auto& c : cases)
    {
        Value values = Map(c.in);
        EXPECT_EQ(RunScript(c.script, values), ERROR_CODE_NONE) << c.name;
        // Compares the full text, so an extra member, a changed type or a stray element fails as
        // well as a wrong number.
        EXPECT_EQ(Describe(values), Describe(Map(c.out))) << c.name;
        // The call's globals are reset after the run.
        std::string names;
        // Builds a list of script string literals; the first case gives 'N', 'V', 'OK'.
        for (const auto& [name, value] : c.in)
            names += std::string(names.empty() ? "" : ", ") + "'" + name + "'";
        // The second argument of every passes the global object into the callback as this. Looking
        // the names up as properties avoids the error that a bare name would raise if the global
        // had been removed, and accepts either a removed global or an undefined one.
        const std::string check = "R = [" + names + "].every(function (k) { return this[k] === undefined; }, this) ? 1 : 0;";
        EXPECT_EQ(RunForNumber(check.c_str()), 1.0f) << c.name;
    }
}

TEST(ScriptValue, ParametersOverrideTheCallsValuesAndStayBound)
{
    ScriptMediaRoot media;
    MainThreadScripts scripts;
    // The parameter 7 wins over the call's 1, so the result is 7 * 10 + 2 = 72; the call's value
    // would have given 12.
    ScopedScript script("global P; global K; R = P * 10 + K;");
    script.m_parameterValues.createValueForKey("P") = Number(7.0f);
    script.m_parameterValues.createValueForKey("K") = Number(2.0f);
    Value values = Map({{"P", Number(1.0f)}, {"R", Number(0.0f)}});
    EXPECT_EQ(script.execute(values), ERROR_CODE_NONE);
    EXPECT_EQ(values[Value::Key("R")].m_data[0], 72.0f);
    EXPECT_EQ(values[Value::Key("P")].m_data[0], 7.0f) << "the call's member reads the global back";
    EXPECT_EQ(script.m_parameterValues[Value::Key("P")].m_data[0], 7.0f) << "parameters are never read back";
    // The name that was also a value of the call is reset after the run, while the one that was
    // only a parameter keeps its 2 in the context. A result of -1 would mean that the first was
    // still bound.
    EXPECT_EQ(RunForNumber("R = typeof P === 'undefined' ? K : -1;"), 2.0f);
}

TEST(ScriptValue, AVectorOrMatrixWhoseConstructorFailsIsNotBound)
{
    ScriptMediaRoot media;
    MainThreadScripts scripts;
    Value values = Map({{"V", Vector(1.0f, 2.0f, 3.0f)},
                        {"M", Matrix({1, 0, 0, 0, 1, 0, 0, 0, 1})},
                        {"N", Number(1.0f)},
                        {"R", Number(0.0f)}});
    LogCapture log;
    // The values are bound before the script text runs, so this run still has working constructors
    // and logs nothing. Its changes stay in the context and affect the next run.
    EXPECT_EQ(RunScript("$V = undefined; $M = null;", values), ERROR_CODE_NONE);
    EXPECT_TRUE(log.lines.empty());
    // A value that cannot be bound is logged and left out, but the script still runs with the
    // others and the call reports no error.
    EXPECT_EQ(RunScript("R = typeof V === 'undefined' && typeof M === 'undefined' && N === 1 ? 1 : 0;", values),
              ERROR_CODE_NONE);
    EXPECT_EQ(values[Value::Key("R")].m_data[0], 1.0f);
    // The script had no such global to change, so the value keeps its data.
    EXPECT_EQ(values[Value::Key("V")].m_data[0], 1.0f);
    // Once per value over both runs: the first run logs nothing, and reading the values back after
    // the second adds no further message.
    EXPECT_EQ(log.count("Failed to bind script value `V' to execution context"), 1u);
    EXPECT_EQ(log.count("Failed to bind script value `M' to execution context"), 1u);
}
