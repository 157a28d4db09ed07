/*
 * Drives the archive through its whole cycle: JSON text is cut into tokens, parsed into a tree of
 * values, and written back as a file or a string. Many tests put a scratch file in a temporary
 * base folder, read it by relative name, and compare the error code, the log lines and the tree
 * flattened to sorted lines. Texts live in one growing buffer that the values refer to by offset,
 * so a group of tests follows its capacity and its failures. The base directory, the log listeners
 * and the allocation hook belong to the whole process; scoped helpers swap them and put them back,
 * so where a helper is declared decides what it affects.
 */
#include "Archive.h"
#include "ContainerTestSupport.h"
#include "FileTestSupport.h"
#include "OS.h"
#include "TypeRecord.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
    // The log lines of the archive; the tree nodes' freelist warns once per process, whichever
    // test happens to grow it first, so its line is left out.
    struct LogLines
    {
        std::vector<std::string> lines;

        // Static because the log takes a plain function pointer; the object comes back through the
        // second argument.
        static void Receive(const char* text, void* self)
        {
            if (!std::strstr(text, "of freelist storage"))
                static_cast<LogLines*>(self)->lines.emplace_back(text);
        }
        // The object's address is registered with the log, so it must stay where it was built
        // until the destructor removes the same pair.
        LogLines() { EXPECT_EQ(AddLogListener(Receive, this), 0u); }
        ~LogLines() { RemoveLogListener(Receive, this); }

        size_t count(const std::string& part) const
        {
            // Counts lines, not occurrences: a line that holds the part twice counts once.
            return size_t(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& line) { return line.find(part) != std::string::npos; }));
        }
    };

    struct TempFolder
    {
        // A folder of its own under /tmp, removed with its contents at the end of the scope.
        // Copying is disabled because two owners would remove the same folder.
        fs::path root;

        TempFolder()
        {
            // mkdtemp replaces the six X's in place, so the pattern has to be a writable array and
            // not a string literal.
            char pattern[] = "/tmp/sarnu-archive-XXXXXX";
            root = mkdtemp(pattern);
        }
        ~TempFolder() { fs::remove_all(root); }
        TempFolder(const TempFolder&) = delete;
        TempFolder& operator=(const TempFolder&) = delete;

        void write(const std::string& name, const std::string& content) const
        {
            // The temporary stream closes at the end of this statement, so the content is in the
            // file before the caller goes on. An existing file is replaced, which lets a loop
            // reuse one name.
            std::ofstream(root / name, std::ios::binary) << content;
        }
        // A file that can't be opened reads as an empty text, so a comparison with known content
        // also proves that the file exists.
        std::string read(const std::string& name) const
        {
            std::ifstream file(root / name, std::ios::binary);
            std::ostringstream content;
            content << file.rdbuf();
            return content.str();
        }
        std::string path(const std::string& name) const { return (root / name).string(); }
    };

    // A scratch base folder: relative names resolve there first, as for a loaded project.
    struct BaseFolder : TempFolder
    {
        // Initialised before the constructor's body changes the directory, and a copy rather than
        // a view of the table. On the way out the directory is restored first; the base class
        // removes the folder after that.
        std::string previous = OS::GetPaths().baseDirectory;

        BaseFolder() { SetBaseDirectory(root.c_str()); }
        ~BaseFolder() { SetBaseDirectory(previous.c_str()); }

        static void SetBaseDirectory(const char* folder)
        {
            // Copies into the process-wide table itself, cut to its capacity and terminated.
            std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", folder);
        }
    };

    // The tree as sorted "path=text" lines; an empty object reads "path={}".
    void Flatten(const Archive::Value& value, const std::string& path, std::vector<std::string>& lines)
    {
        // Texts are the leaves. An item of an array shows up under its index, so {'x':[1,2]} gives
        // "x/0=1" and "x/1=2".
        if (value.m_type == Archive::VALUE_TYPE_TEXT)
        {
            lines.push_back(path + "=" + value.m_data.getText());
            return;
        }
        // An empty path marks the starting value, for which an empty object adds no line.
        if (value.m_members.empty() && !path.empty())
            lines.push_back(path + "={}");
        for (const auto& [key, member] : value.m_members)
            Flatten(member, path.empty() ? std::string(key.m_name) : path + "/" + key.m_name, lines);
    }

    // Starts at the root's members, so paths have no leading slash and an empty archive gives an
    // empty list. The members come in hash order; sorting lets the expected lists be written
    // alphabetically.
    std::vector<std::string> Flatten(const Archive& archive)
    {
        std::vector<std::string> lines;
        for (const auto& [key, member] : archive.m_root.m_members)
            Flatten(member, key.m_name, lines);
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // Walks two trees side by side, which works because members are ordered by the hash of their
    // key in both. A failed ASSERT leaves just this call, so the callers still go on to the
    // siblings.
    void ExpectSameTree(const Archive::Value& expected, const Archive::Value& actual, const std::string& path)
    {
        ASSERT_EQ(expected.m_type, actual.m_type) << path;
        if (expected.m_type == Archive::VALUE_TYPE_TEXT)
        {
            EXPECT_STREQ(expected.m_data.getText(), actual.m_data.getText()) << path;
            return;
        }
        // The loop below tests the end of the first tree alone; equal sizes keep the second
        // iterator from running past its own.
        ASSERT_EQ(expected.m_members.size(), actual.m_members.size()) << path;
        for (auto e = expected.m_members.begin(), a = actual.m_members.begin(); e != expected.m_members.end(); ++e, ++a)
        {
            const std::string memberPath = path + "/" + e->first.m_name;
            ASSERT_EQ(e->first.m_hash, a->first.m_hash) << memberPath;
            ASSERT_STREQ(e->first.m_name, a->first.m_name) << memberPath;
            ExpectSameTree(e->second, a->second, memberPath);
        }
    }

    // Makes or replaces a text member of the parent. The text goes into the storage of the given
    // archive even when the parent belongs to another one or to none, so that archive must outlive
    // any reading of the text.
    void SetText(Archive& archive, Archive::Value& parent, const char* key, const char* text)
    {
        Archive::Value& member = parent.createValueForKey(Archive::Key(key));
        member.m_data = archive.createString(text);
        // Set last, since createValueForKey hands back the member as an empty object. If the
        // storage refused the text, the member is now a text without a valid reference.
        member.m_type = Archive::VALUE_TYPE_TEXT;
    }

    std::string Repeat(const std::string& part, size_t count)
    {
        std::string text;
        for (size_t i = 0; i < count; ++i)
            text += part;
        return text;
    }

    // The heap hook for failure tests: counts requests and refuses them all.
    struct RefusingHeap
    {
        // Static, because the hook is a plain function and has no object to count in. The
        // constructor sets it back to zero, so a test sees its own requests.
        static inline uint s_requests = 0;
        // Takes the current hook before the constructor's body replaces it; the destructor puts it
        // back. An archive that needs real storage must get it before this object is built.
        Memory::AllocateFunction previous = Memory::g_allocate;

        RefusingHeap()
        {
            s_requests = 0;
            Memory::g_allocate = [](size_t) -> void* {
                ++s_requests;
                return nullptr;
            };
        }
        ~RefusingHeap() { Memory::g_allocate = previous; }
    };

    // The ending that error lines share: code 4 gives "(0x4: Invalid data)" and a line break.
    std::string ErrorSuffix(ErrorCode code)
    {
        char suffix[64];
        std::snprintf(suffix, sizeof(suffix), "(0x%x: %s)\n", code, GetErrorString(code));
        return suffix;
    }
}

TEST(Archive, KeysAreEscapedCutAndHashed)
{
    const std::string longName(70, 'k');
    // The escaped quote takes two characters, but after 62 letters one place is left of the 63.
    // The backslash goes in and the quote falls away.
    const std::string cutInEscape = std::string(62, 'k') + "\"z";
    const struct
    {
        const char* name;
        std::string input;
        std::string stored;
    } cases[] = {
        {"plain", "m_data", "m_data"},
        {"double quote", "a\"b", "a\\\"b"},
        {"backslash", "a\\b", "a\\\\b"},
        {"apostrophe is not escaped", "it's", "it's"},
        {"70 characters keep 63", longName, std::string(63, 'k')},
        {"cut between backslash and quote", cutInEscape, std::string(62, 'k') + "\\"},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
    {
        const Archive::Key key(c.input.c_str());
        EXPECT_EQ(key.m_name, c.stored) << c.name;
        // The hash is that of the stored name, after escaping and cutting. Two long inputs with
        // the same first 63 stored characters are therefore one key.
        EXPECT_EQ(key.m_hash, HashString(c.stored.c_str())) << c.name;
    }
    EXPECT_EQ(Archive::Key(static_cast<const char*>(nullptr)).m_hash, 0u);
    EXPECT_STREQ(Archive::Key(0u).m_name, "0");
    EXPECT_STREQ(Archive::Key(4294967295u).m_name, "4294967295");
    // A number is hashed as its decimal text, so Key(17u) and Key("17") find the same member.
    EXPECT_EQ(Archive::Key(17u).m_hash, HashString("17"));
}

TEST(Archive, CreateValueForKeyReturnsAnEmptiedMember)
{
    Archive archive(nullptr, 0);
    Archive::Value& first = archive.m_root.createValueForKey(Archive::Key("a"));
    // The member gets both a child and a text, so the second call has something to clear in each
    // part.
    SetText(archive, first, "inner", "1");
    first.m_data = archive.createString("old");
    first.m_type = Archive::VALUE_TYPE_TEXT;

    Archive::Value& second = archive.m_root.createValueForKey(Archive::Key("a"));
    // The existing member is emptied in place, so a reference held from the first call now sees
    // the emptied value.
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.m_type, Archive::VALUE_TYPE_OBJECT);
    EXPECT_FALSE(second.m_data.isValid());
    // A reference without storage reads as the text "null" and not as a null pointer, so callers
    // can print it without a test.
    EXPECT_STREQ(second.m_data.getText(), "null");
    EXPECT_TRUE(second.m_members.empty());
    EXPECT_EQ(archive.m_root.m_members.size(), 1u);

    // Members are visited by ascending hash: "b" (98) comes before "aa" (97 * 65599 + 97).
    archive.m_root.createValueForKey(Archive::Key("aa"));
    archive.m_root.createValueForKey(Archive::Key("b"));
    std::string order;
    for (const auto& [key, member] : archive.m_root.m_members)
        order += std::string(key.m_name) + " ";
    EXPECT_EQ(order, "a b aa ");
}

// Members keep their place in memory however many join the object, in an archive, in a value
// made outside one and in an object read from a file; the object stays ordered by hash.
TEST(Archive, MembersNeverMoveAndStayOrdered)
{
    BaseFolder folder;
    folder.write("read.json", "{'a':'1','b':'2'}");
    Archive archive(nullptr, 0);
    // Read before the table below takes the address of the root, so the first case starts with its
    // two members in place.
    ASSERT_EQ(archive.createFromJSONFile("read.json"), 0u);
    Archive written(nullptr, 0);
    Archive::Value outside;
    const struct
    {
        const char* name;
        Archive::Value* object;
        size_t present; // members that were there before
    } cases[] = {
        {"read object", &archive.m_root, 2},
        {"new object in an archive", &written.m_root.createValueForKey(Archive::Key("fresh")), 0},
        {"value outside an archive", &outside, 0},
    };
    for (const auto& c : cases)
    {
        // Ids in a shuffled order, so that members go in at the front, the middle and the end.
        std::vector<uint> ids(2000);
        // 7919 is a prime that doesn't divide 2000, so the products modulo 2000 reach each id from
        // 0 to 1999 exactly once: 0, 1919, 1838 and so on.
        for (uint i = 0; i < ids.size(); ++i)
            ids[i] = (i * 7919u) % uint(ids.size());
        std::vector<std::pair<uint, Archive::Value*>> made;
        for (uint id : ids)
        {
            Archive::Value& member = c.object->createValueForKey(id);
            SetText(archive, member, "id", std::to_string(id).c_str());
            // The address is kept from the moment of creation and compared after the last
            // insertion, when a container that moves its elements would have given it away.
            made.emplace_back(id, &member);
        }
        // The keys "a" and "b" can't be equal to a decimal id, so the read object ends with 2002
        // members.
        ASSERT_EQ(c.object->m_members.size(), ids.size() + c.present) << c.name;
        for (const auto& [id, member] : made)
        {
            const auto found = c.object->m_members.find(Archive::Key(id));
            ASSERT_NE(found, c.object->m_members.end()) << c.name << " " << id;
            EXPECT_EQ(&found->second, member) << c.name << " " << id;
            EXPECT_STREQ(found->first.m_name, std::to_string(id).c_str()) << c.name;
            EXPECT_STREQ(member->m_members.find(Archive::Key("id"))->second.m_data.getText(), std::to_string(id).c_str())
                << c.name;
        }
        uint64 previous = 0;
        bool first = true;
        for (const auto& [key, member] : c.object->m_members)
        {
            // Strictly ascending, so two members with one hash would fail here too.
            EXPECT_TRUE(first || key.m_hash > previous) << c.name << " " << key.m_name;
            EXPECT_EQ(key.m_hash, HashString(key.m_name)) << c.name;
            previous = key.m_hash;
            first = false;
        }
        EXPECT_EQ(c.object->m_members.count(Archive::Key("absent")), 0u) << c.name;
    }
}

// A read object keeps the last of each repeated key, in objects both below and above the size
// at which the reader starts merging repeats as it goes.
TEST(Archive, RepeatedKeysKeepTheLastInObjectsOfEverySize)
{
    BaseFolder folder;
    // 15, 16 and 17 surround the size at which merging begins. None of the counts is a multiple of
    // 13, so the step of 13 below visits each key once per round, in mixed order.
    for (const uint keys : {1u, 15u, 16u, 17u, 40u, 1000u})
    {
        for (const uint rounds : {1u, 3u})
        {
            const std::string name = std::to_string(keys) + " keys, " + std::to_string(rounds) + " rounds";
            std::string text = "{";
            std::vector<std::string> expected;
            for (uint round = 0; round < rounds; ++round)
                for (uint k = 0; k < keys; ++k)
                {
                    // Objects and texts alternate, so a replaced member may be either.
                    const std::string key = "k" + std::to_string((k * 13u) % keys);
                    // The value is the round's number, so the survivor tells which repeat was
                    // kept: with 3 rounds each key must read 2, after a text 0 and an object
                    // holding 1.
                    const std::string value = std::to_string(round);
                    text += round % 2 ? "'" + key + "':{'r':'" + value + "'}," : "'" + key + "':'" + value + "',";
                    if (round + 1 == rounds)
                        expected.push_back(key + (round % 2 ? "/r=" : "=") + value);
                }
            // The text ends in a comma before this brace, which the reader accepts.
            text += "}";
            std::sort(expected.begin(), expected.end());
            folder.write("repeated.json", text);
            char initial[4096];
            Archive archive(initial, sizeof(initial));
            ASSERT_EQ(archive.createFromJSONFile("repeated.json"), 0u) << name;
            EXPECT_EQ(Flatten(archive), expected) << name;
            EXPECT_EQ(archive.m_root.m_members.size(), keys) << name;
        }
    }
}

TEST(Archive, ReadsTextsAsStated)
{
    // The root counts as level 1, so 255 objects inside it make exactly 256. The innermost is
    // empty and sits under 255 keys, which is why its path is 254 times "a/" and a last "a".
    const std::string deepObject = "{" + Repeat("'a':{", 255) + Repeat("}", 256);
    const std::string deepObjectPath = Repeat("a/", 254) + "a={}";
    // An array takes a level just as an object does. The first is the member "a" and the other 254
    // are each item 0 of the one around them.
    const std::string deepArray = "{'a':" + Repeat("[", 255) + Repeat("]", 255) + "}";
    const std::string deepArrayPath = "a" + Repeat("/0", 254) + "={}";
    // Found by the fuzzer: the partial tree of this refused text once held a level that the
    // writer refused in turn.
    const std::string fuzzedMixedNesting =
        R"({"a":[[[[[{"[a":[[[[[[[[[[[[[[[[[[[[[[[[[[[{"a":[[[[[{"[a":[[[[[[[[[[[[[[[[[[[[[[[[[[[[{"a":[[{"[a":)"
        R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[{"a":[[[[[{"a":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[{"[a":[[[[[[[[[[[[[[[[[[[[[[)"
        R"([[[[[{"a":[[[[[{"[a":[[[[[[[[[[[[[[[[[[[[[[[[[[[[{"a":[[{"[a":[[[[[[[[[[[[[[[[[[[[[[[[[[[[{"a":[[[[[{"a")"
        R"(:[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]][[[[[]]]]]]]]]]]]]]]]]]]]:[[[[[[[[[[[[[[[[[llllllllllllllll])"
        R"(]]]]]]]][]]]lllllllllllll]]]})";
    // A marker that is compared by value; a case with this list skips the comparison of its tree.
    const std::vector<std::string> unchecked = {"(tree not compared)"};
    // A refused text still has a tree here: what was read before the error stays in the archive.
    // At the depth limit, the level that was refused leaves no member, so 257 levels end in the
    // same path as 256.
    const struct
    {
        const char* name;
        std::string text;
        ErrorCode code;
        const char* message; // part of the first line
        // The error itself and one line for each parser level it passes on the way out: 2 for an
        // error directly in the root, 3 inside an array of the root, 258 at level 257. A single
        // line means the fault lay outside the root object.
        size_t lines;
        std::vector<std::string> tree;
    } cases[] = {
        {"empty file", "", 0, nullptr, 0, {}},
        {"only blanks", " \t\r\n ", 4, "Syntax error: the archive file doesn't have a valid root object", 1, {}},
        {"root is an array", "[1]", 4, "Syntax error: the archive file doesn't have a valid root object", 1, {}},
        {"optional and repeated commas", "{'a':'1' 'b':'2',,}", 0, nullptr, 0, {"a=1", "b=2"}},
        {"decimal point ends a literal", "{'a': -1.5}", 4, "Syntax error: unexpected literal in archive file", 2, {"a=-1"}},
        {"quoted decimal", "{'a': '-1.5'}", 0, nullptr, 0, {"a=-1.5"}},
        {"repeated key keeps the last", "{'a':1,'a':2}", 0, nullptr, 0, {"a=2"}},
        {"trailing comma in array", "{'x':[1,2,]}", 0, nullptr, 0, {"x/0=1", "x/1=2"}},
        {"leading comma in array", "{'x':[,1]}", 4, "Syntax error: unexpected token `,' in archive file", 3, {"x={}"}},
        {"missing comma in array", "{'x':[1 2]}", 4, "Syntax error: unexpected literal in archive file", 3, {"x/0=1"}},
        {"escaped quote", R"({"a":"a\"b"})", 0, nullptr, 0, {"a=a\"b"}},
        {"escaped backslash", R"({"a":"a\\b"})", 0, nullptr, 0, {"a=a\\b"}},
        {"no escape sequences", R"({"a":"a\nb"})", 0, nullptr, 0, {"a=anb"}},
        {"the other quote is ordinary", R"({"a":"it's",'b':'say "hi"'})", 0, nullptr, 0, {"a=it's", "b=say \"hi\""}},
        {"key with a quote is stored escaped", R"({"a\"b":"1"})", 0, nullptr, 0, {"a\\\"b=1"}},
        {"string open at the end", R"({"a":"open)", 4, "Syntax error: unexpected end-of-file in archive file", 2,
         {"a=open"}},
        {"backslash at the end", "{\"a\":\"b\\", 4, "Syntax error: unexpected end-of-file in archive file", 2, {"a=b"}},
        {"root not closed", "{'a':'1'", 4, "Syntax error: unexpected end-of-file in archive file", 2, {"a=1"}},
        {"text after the root", "{'a':'1'} {}", 4, "Syntax error: expected end of file in archive file", 1, {"a=1"}},
        {"bare literals", "{'t':true,'n':null,'s':+5,'e':1e5,'c':\x01,'h':\xff}", 0, nullptr, 0,
         {"c=\x01", "e=1e5", "h=\xff", "n=null", "s=+5", "t=true"}},
        {"sign inside a literal", "{'a':tr-ue}", 4, "Syntax error: unexpected literal in archive file", 2, {"a=tr"}},
        {"CR LF lines", "{\r\n\t\"a\": \"1\",\r\n\t\"b\": \"x\r\ny\"\r\n}\r\n", 0, nullptr, 0, {"a=1", "b=x\r\ny"}},
        {"nested objects and arrays", R"({"a":{"b":[{"c":'d'},[],{}]},"e":{}})", 0, nullptr, 0,
         {"a/b/0/c=d", "a/b/1={}", "a/b/2={}", "e={}"}},
        {"colon without key", "{:'v'}", 0, nullptr, 0, {"=v"}},
        {"key pending at the close", "{'a':}", 0, nullptr, 0, {}},
        {"key after key", R"({"a":"b":"c"})", 4, "Syntax error: unexpected token `\"' in archive file", 2, {}},
        {"two colons", "{'a'::1}", 4, "Syntax error: unexpected token `:' in archive file", 2, {}},
        {"comma after colon", "{'a':,}", 4, "Syntax error: unexpected token `,' in archive file", 2, {}},
        {"literal without key", "{'a'}", 4, "Syntax error: unexpected literal in archive file", 2, {}},
        {"object without key", "{{}}", 4, "Syntax error: unexpected token `{' in archive file", 2, {}},
        {"array without key", "{[1]}", 4, "Syntax error: unexpected token `[' in archive file", 2, {}},
        {"bracket closing an object", "{]}", 4, "Syntax error: unexpected token `]' in archive file", 2, {}},
        {"colon in array", "{'a':[1:2]}", 4, "Syntax error: unexpected token `:' in archive file", 3, {"a/0=1"}},
        {"key in array", "{'a':['k':2]}", 4, "Syntax error: unexpected token `:' in archive file", 3, {"a={}"}},
        {"brace closing an array", "{'a':[1,}]}", 4, "Syntax error: unexpected token `}' in archive file", 3,
         {"a/0=1"}},
        {"object right after an item", "{'a':[1{}]}", 4, "Syntax error: unexpected token `{' in archive file", 3,
         {"a/0=1"}},
        {"array right after an item", "{'a':[[][]]}", 4, "Syntax error: unexpected token `[' in archive file", 3,
         {"a/0={}"}},
        {"array not closed", "{'a':[1,", 4, "Syntax error: unexpected end-of-file in archive file", 3, {"a/0=1"}},
        {"256 nested objects", deepObject, 0, nullptr, 0, {deepObjectPath}},
        {"257 nested objects", "{'a':" + deepObject + "}", 4,
         "Syntax error: nesting deeper than 256 levels in archive file", 258, {deepObjectPath}},
        {"256 levels with arrays", deepArray, 0, nullptr, 0, {deepArrayPath}},
        {"257 levels with arrays", "{'a':[" + deepArray.substr(5), 4,
         "Syntax error: nesting deeper than 256 levels in archive file", 258, {deepArrayPath}},
        {"100000 open brackets", "{'a':" + std::string(100000, '['), 4,
         "Syntax error: nesting deeper than 256 levels in archive file", 258, {deepArrayPath}},
        {"fuzzed objects and arrays past the limit", fuzzedMixedNesting, 4,
         "Syntax error: nesting deeper than 256 levels in archive file", 258, unchecked},
    };
    BaseFolder folder;
    for (const auto& c : cases)
    {
        folder.write("case.json", c.text);
        // The archive starts out in this buffer without owning it, so it is declared first and
        // outlives the archive.
        char initial[4096];
        Archive archive(initial, sizeof(initial));
        LogLines log;
        EXPECT_EQ(archive.createFromJSONFile("case.json"), c.code) << c.name;
        // An ASSERT, since the checks below index the lines: a case with a message has at least
        // one.
        ASSERT_EQ(log.lines.size(), c.lines) << c.name;
        if (c.message)
        {
            EXPECT_NE(log.lines[0].find(c.message), std::string::npos) << c.name << ": " << log.lines[0];
            EXPECT_TRUE(log.lines[0].ends_with(ErrorSuffix(c.code))) << c.name << ": " << log.lines[0];
        }
        if (c.lines >= 2)
        {
            // The calls report as they return, from the inside out, so the root's line is the
            // last.
            EXPECT_NE(log.lines.back().find("`ParseObject(m_root, lexer)' failed"), std::string::npos) << c.name;
        }
        if (c.tree != unchecked)
        {
            EXPECT_EQ(Flatten(archive), c.tree) << c.name;
        }
        // Whatever was read, even the partial tree of a refused text, is written and read back.
        ASSERT_EQ(archive.writeToJSONFile(folder.path("written.json").c_str()), 0u) << c.name;
        // Starts with no buffer at all, so the same tree is also read with storage that comes from
        // the heap alone.
        Archive reread(nullptr, 0);
        ASSERT_EQ(reread.createFromJSONFile("written.json"), 0u) << c.name;
        ExpectSameTree(archive.m_root, reread.m_root, c.name);
    }
}

TEST(Archive, EveryParserLevelAddsItsGuardLine)
{
    BaseFolder folder;
    // The missing comma sits in an array, in an object, in an array, in the root: four levels, so
    // five lines with the error.
    folder.write("nested.json", R"({"a":[{"b":[1 2]}]})");
    char initial[4096];
    Archive archive(initial, sizeof(initial));
    LogLines log;
    EXPECT_EQ(archive.createFromJSONFile("nested.json"), ERROR_CODE_INVALID_DATA);
    // From the innermost level outwards. Each line quotes the call that failed, which traces the
    // way to the error through the nesting.
    const char* expected[] = {
        "Syntax error: unexpected literal in archive file",
        "`ParseArray(object.createValueForKey(*pendingKey), lexer)' failed",
        "`ParseObject(array.createValueForKey(index++), lexer)' failed",
        "`ParseArray(object.createValueForKey(*pendingKey), lexer)' failed",
        "`ParseObject(m_root, lexer)' failed",
    };
    ASSERT_EQ(log.lines.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i)
    {
        // A search rather than an equality, as the line may carry more text in front of the
        // message.
        EXPECT_NE(log.lines[i].find(expected[i]), std::string::npos) << "line " << i << ": " << log.lines[i];
        EXPECT_TRUE(log.lines[i].ends_with("(0x4: Invalid data)\n")) << "line " << i;
    }
}

TEST(Archive, FailedReadsKeepOrReplaceTheTree)
{
    // The good file is read first in each case, so a kept tree, an emptied one and a replaced one
    // can be told apart.
    BaseFolder folder;
    folder.write("good.json", "{'kept':'1'}");
    folder.write("empty.json", "");
    folder.write("blank.json", "   ");
    const struct
    {
        const char* name;
        const char* file;
        ErrorCode code;
        size_t lines;
        // An error found before the root object opens leaves the old tree alone. A file of no
        // bytes is no error but an empty archive, and so clears it; three blanks are not the same
        // and are refused.
        std::vector<std::string> tree;
    } cases[] = {
        {"missing file: no line, tree kept", "missing.json", ERROR_CODE_FILE_NOT_FOUND, 0, {"kept=1"}},
        {"no root object: tree kept", "blank.json", ERROR_CODE_INVALID_DATA, 1, {"kept=1"}},
        {"empty file empties the archive", "empty.json", ERROR_CODE_NONE, 0, {}},
        {"null name", nullptr, ERROR_CODE_FILE_NOT_FOUND, 0, {"kept=1"}},
    };
    for (const auto& c : cases)
    {
        char initial[64];
        Archive archive(initial, sizeof(initial));
        ASSERT_EQ(archive.createFromJSONFile("good.json"), 0u) << c.name;
        LogLines log;
        EXPECT_EQ(archive.createFromJSONFile(c.file), c.code) << c.name;
        EXPECT_EQ(log.lines.size(), c.lines) << c.name;
        EXPECT_EQ(Flatten(archive), c.tree) << c.name;
    }
}

TEST(Archive, FilesAreFoundInTheBaseFolderThenUnderTheMediaRoot)
{
    // A copy of the whole table, needed because the media root is overwritten below and has no
    // scoped helper of its own.
    const OS::PathTable saved = OS::GetPaths();
    BaseFolder base;
    TempFolder media;
    std::snprintf(OS::GetPaths().mediaRoot, OS::PATH_CAPACITY, "%s", media.root.c_str());
    // The same name in both folders with different content shows which is searched first.
    base.write("both.json", "{'from':'base'}");
    media.write("both.json", "{'from':'media'}");
    media.write("media.json", "{'from':'media'}");
    const struct
    {
        const char* file;
        const char* tree;
    } cases[] = {{"both.json", "from=base"}, {"media.json", "from=media"}};
    for (const auto& c : cases)
    {
        Archive archive(nullptr, 0);
        EXPECT_EQ(archive.createFromJSONFile(c.file), 0u) << c.file;
        EXPECT_EQ(Flatten(archive), std::vector<std::string>{c.tree}) << c.file;
    }
    // Restored by hand, so the checks above are EXPECTs: an ASSERT would return early and leave
    // the path of a removed folder behind for later tests.
    std::snprintf(OS::GetPaths().mediaRoot, OS::PATH_CAPACITY, "%s", saved.mediaRoot);
}

TEST(Archive, PathCutByTheBufferIsNotReadInPlaceOfTheFile)
{
    BaseFolder folder;
    // Each directory name has 200 characters, below the usual limit of 255 for one name. The root
    // has 25, so nine of them with their slashes bring the path to 1835, and 212 letters of the
    // file name fill the rest up to 2047.
    std::string directories;
    while (folder.root.string().size() + 1 + directories.size() < 1800)
        directories += std::string(200, 'd') + "/";
    fs::create_directories(folder.root / directories);
    // The first 2047 characters of the full path name this file; the full path names none.
    const size_t kept = Archive::PATH_CAPACITY - 1 - (folder.root.string().size() + 1 + directories.size());
    const std::string cutName = directories + std::string(kept, 'f');
    folder.write(cutName, "{'a':'another file'}");

    Archive archive(nullptr, 0);
    LogLines log;
    // The requested name is ten characters longer than the file's. An opener that went by the cut
    // path would succeed and return the content of another file, hence the check that the tree is
    // empty.
    EXPECT_EQ(archive.createFromJSONFile((cutName + "-tail.json").c_str()), ERROR_CODE_CANNOT_ACQUIRE);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("Unable to open file stream for `"), std::string::npos);
    EXPECT_TRUE(Flatten(archive).empty());
}

// A folder, FIFO or device named like an archive is refused at once with code 8; a FIFO that
// a writer holds open is refused too, rather than read as a file of no size.
TEST(Archive, AFileOfAnotherKindIsRefusedAtOnce)
{
    BaseFolder folder;
    for (const auto& c : TestSupport::SPECIAL_FILE_CASES)
    {
        const fs::path path = folder.root / "special.json";
        TestSupport::MakeSpecialFile(c.kind, path);
        Archive archive(nullptr, 0);
        // Filled in through the lambda's reference, because the read runs inside WaitsOnFifo.
        ErrorCode code = ERROR_CODE_NONE;
        LogLines log;
        EXPECT_FALSE(TestSupport::WaitsOnFifo(path, [&] { code = archive.createFromJSONFile("special.json"); }))
            << c.name;
        EXPECT_EQ(code, ERROR_CODE_CANNOT_ACQUIRE) << c.name;
        // Two lines with the full path: the reason first, then the caller that gave up.
        const std::vector<std::string> expected = {
            "Unable to read `" + path.string() + "': not a regular file " + ErrorSuffix(ERROR_CODE_CANNOT_ACQUIRE),
            "Unable to open file stream for `" + path.string() + "' " + ErrorSuffix(ERROR_CODE_CANNOT_ACQUIRE)};
        ASSERT_EQ(log.lines.size(), expected.size()) << c.name;
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_TRUE(log.lines[i].ends_with(expected[i])) << c.name << ": " << log.lines[i];
        EXPECT_TRUE(Flatten(archive).empty()) << c.name;
    }

    const fs::path pipe = folder.root / "pipe.json";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Opening a FIFO for reading and writing doesn't wait for another process on Linux, so this
    // one descriptor plays the writer within the test itself.
    const int writer = open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    // Nine bytes wait in the pipe, so there is content to be had and the refusal must come from
    // the kind of file, not from an empty stream.
    ASSERT_EQ(write(writer, "{'a':'b'}", 9), 9);
    Archive archive(nullptr, 0);
    LogLines log;
    EXPECT_EQ(archive.createFromJSONFile("pipe.json"), ERROR_CODE_CANNOT_ACQUIRE);
    EXPECT_EQ(log.count("not a regular file"), 1u);
    EXPECT_TRUE(Flatten(archive).empty());
    // Closed after the read, as the case is about a writer that is still there.
    close(writer);
}

TEST(Archive, ReadsAcrossBlockBoundaries)
{
    BaseFolder folder;
    // The prefix {"a":" is 6 bytes: the backslash, its quote, the blanks and the literal land on
    // both sides of the 1024-byte block boundary as the filler grows.
    for (size_t filler = 1010; filler <= 1030; ++filler)
    {
        // At 1017 the backslash is byte 1023, the last of the first block, and its quote opens the
        // second. At 1018 both lie in the second block.
        const std::string x(filler, 'x');
        folder.write("blocks.json", "{\"a\":\"" + x + "\\\"y\" ,\r\n \"b\" :lit123 }");
        Archive archive(nullptr, 0);
        ASSERT_EQ(archive.createFromJSONFile("blocks.json"), 0u) << "filler " << filler;
        // The escape must come out as a plain quote wherever the boundary falls, with the filler
        // neither cut nor doubled.
        const std::vector<std::string> expected = {"a=" + x + "\"y", "b=lit123"};
        EXPECT_EQ(Flatten(archive), expected) << "filler " << filler;
    }
}

TEST(Archive, LongKeysAreCutToOneKey)
{
    BaseFolder folder;
    const std::string head(63, 'k');
    // Both long keys begin with the same 63 characters and so become one key after the cut; the
    // later value wins as for any repeated key.
    folder.write("keys.json", "{'" + head + "1234567':'first','" + head + "xyz':'second','short':'s'}");
    Archive archive(nullptr, 0);
    ASSERT_EQ(archive.createFromJSONFile("keys.json"), 0u);
    const std::vector<std::string> expected = {head + "=second", "short=s"};
    EXPECT_EQ(Flatten(archive), expected);
}

TEST(Archive, LexerTokens)
{
    const char text[] = "{ 'k' : \"v\" ,\t[ ] lit9}";
    // The stream reads straight from the array, without the terminating zero, which would
    // otherwise be one more character of input.
    SDL_RWops* stream = SDL_RWFromConstMem(text, int(sizeof(text) - 1));
    Archive archive(nullptr, 0);
    Archive::Lexer lexer(&archive.m_allocator, stream, sizeof(text) - 1);
    // A quoted string is a key when a colon follows, even after blanks, and a value otherwise: 'k'
    // and "v" differ in that alone. Tokens without a text of their own leave the "null" of an
    // invalid reference, so no text of an earlier token lingers.
    const struct
    {
        uint token;
        const char* text;
    } expected[] = {
        {Archive::TOKEN_OPEN_BRACE, "null"}, {Archive::TOKEN_KEY, "k"},
        {Archive::TOKEN_COLON, "null"},      {Archive::TOKEN_VALUE, "v"},
        {Archive::TOKEN_COMMA, "null"},      {Archive::TOKEN_OPEN_BRACKET, "null"},
        {Archive::TOKEN_CLOSE_BRACKET, "null"}, {Archive::TOKEN_VALUE, "lit9"},
        {Archive::TOKEN_CLOSE_BRACE, "null"}, {Archive::TOKEN_END, "null"},
        {Archive::TOKEN_END, "null"},
    };
    // Nothing is read as a token until the first call, so the loop calls nextToken before it
    // looks. The end is listed twice because asking again past it must give the end again.
    EXPECT_EQ(lexer.m_token, Archive::TOKEN_NONE);
    for (size_t i = 0; i < std::size(expected); ++i)
    {
        lexer.nextToken();
        EXPECT_EQ(lexer.m_token, expected[i].token) << "token " << i;
        EXPECT_STREQ(lexer.m_text.getText(), expected[i].text) << "token " << i;
    }
    SDL_RWclose(stream);
}

TEST(Archive, RefillUsesTheBytesActuallyRead)
{
    // The stream holds fewer bytes than the size measured at opening (a file cut while read):
    // stale bytes of the read buffer must never become input.
    const char text[] = "{}";
    SDL_RWops* stream = SDL_RWFromConstMem(text, 2);
    Archive archive(nullptr, 0);
    // Claims 4096 bytes where the stream holds 2.
    Archive::Lexer lexer(&archive.m_allocator, stream, 4096);
    // The letter x could start a literal, so a stale byte taken for input would appear as a value
    // token in place of the end.
    std::memset(lexer.m_readBuffer, 'x', sizeof(lexer.m_readBuffer));
    const uint expected[] = {Archive::TOKEN_OPEN_BRACE, Archive::TOKEN_CLOSE_BRACE, Archive::TOKEN_END};
    for (size_t i = 0; i < std::size(expected); ++i)
    {
        lexer.nextToken();
        EXPECT_EQ(lexer.m_token, expected[i]) << "token " << i;
    }
    SDL_RWclose(stream);
}

TEST(Archive, StorageDoublesAndWarnsOnceWhenItLeavesTheInitialBuffer)
{
    char initial[4096];
    Archive archive(initial, sizeof(initial));
    LogLines log;
    // With its terminating zero a text takes 1000 bytes, which makes the n-th offset n * 1000 and
    // the lengths below 1000.
    const std::string text(999, 't');
    std::vector<Archive::StringRef> references;
    // 1000 bytes per text: 4 fit the initial buffer, the 5th moves to 32 KiB, the 33rd to 64 KiB,
    // the 66th to 128 KiB; the large request then needs more than the doubled 256 KiB.
    const struct
    {
        uint texts;
        // The highest capacity bits are shared with a flag: while the storage is the caller's
        // buffer, the word also carries BUFFER_NOT_OWNED. The first growth replaces the buffer and
        // clears the flag.
        uint capacity;
    } steps[] = {{4, 4096 | Archive::BUFFER_NOT_OWNED}, {32, 0x8000}, {65, 0x10000}, {98, 0x20000}};
    for (const auto& step : steps)
    {
        while (references.size() < step.texts)
            references.push_back(archive.createString(text.c_str()));
        EXPECT_EQ(archive.m_buffer.m_capacity, step.capacity) << step.texts << " texts";
    }
    // 98000 + 100000 = 198000 bytes is more than 128 KiB, so this doubles the storage to 256 KiB.
    const Archive::StringRef large = archive.allocate(100000);
    // This ends at 398000, past 262144 but within 524288, so one more doubling is enough.
    const Archive::StringRef larger = archive.allocate(200000);
    // The buffer has grown five times by now; the warning belongs to the step out of the initial
    // buffer.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].ends_with("]  Performance warning: dynamically allocating 32kB for archive file\n"))
        << log.lines[0];
    EXPECT_TRUE(large.isValid());
    EXPECT_EQ(large.m_offset, 98000u);
    EXPECT_TRUE(larger.isValid());
    EXPECT_EQ(larger.m_offset, 198000u);
    // 398000 bytes: more than 256 KiB doubled is the request rounded up to whole 32 KiB.
    EXPECT_EQ(archive.m_buffer.m_capacity, 524288u); // owned: the ownership bit is clear
    // References hold an offset and not an address, so the texts made before the five moves are
    // still found.
    for (size_t i = 0; i < references.size(); ++i)
    {
        ASSERT_TRUE(references[i].isValid()) << "text " << i;
        EXPECT_EQ(references[i].m_offset, i * 1000) << "text " << i;
        EXPECT_EQ(references[i].m_length, 1000u) << "text " << i;
        EXPECT_EQ(references[i].getText(), text) << "text " << i;
    }
    // A cleared archive keeps its grown buffer.
    archive.clear();
    EXPECT_EQ(archive.m_allocator.m_used, 0u);
    // Storage is handed out from offset 0 again, so references taken before the clear now lie over
    // reused bytes.
    EXPECT_EQ(archive.createString("again").m_offset, 0u);
    EXPECT_EQ(archive.m_buffer.m_capacity, 524288u);
    EXPECT_EQ(log.lines.size(), 1u);
}

// Growth near the 2 GiB limit stops at the limit instead of doubling past it. The initial
// buffers only claim their capacities: every request is refused, so nothing is ever written.
TEST(Archive, DoublingStopsAtTheLargestCapacity)
{
    // Doubling 0x50000000 would give 0xa0000000, so the request is held at this limit instead. One
    // byte more than the limit never reaches the heap, which the empty list of the last case
    // stands for.
    constexpr uint64 largest = Archive::MAX_STORAGE_CAPACITY;
    const struct
    {
        const char* name;
        uint capacity;
        uint64 bytes;
        std::vector<size_t> requests;
    } cases[] = {
        {"doubled", 0x20000000, 0x20000001, {0x40000000}},
        {"doubling would pass the limit", 0x50000000, 0x50000001, {largest}},
        {"one step below the limit", uint(largest - Archive::STORAGE_GRANULARITY), largest, {largest}},
        {"past the limit", uint(largest), largest + 1, {}},
    };
    // Sixteen real bytes behind a claimed capacity of up to the limit; a request that succeeded
    // would hand out memory that isn't there.
    char storage[16];
    for (const auto& c : cases)
    {
        Archive archive(storage, c.capacity);
        LogLines log;
        // Refuses the requests but records their sizes, which shows the capacity that growth was
        // aiming for.
        const TestSupport::ScopedAllocator heap(0);
        EXPECT_FALSE(archive.allocate(c.bytes).isValid()) << c.name;
        EXPECT_EQ(heap.s_requests, c.requests) << c.name;
        // A failed growth changes neither the capacity nor the flag, so the archive stays as
        // usable as before.
        EXPECT_EQ(archive.m_buffer.m_capacity, c.capacity | Archive::BUFFER_NOT_OWNED) << c.name;
        EXPECT_TRUE(log.lines.empty()) << c.name;
    }
}

// However a large file's texts arrive (one run across many read blocks, escapes, a literal,
// many short texts), its storage grows a logarithmic number of times: the bytes the heap hands
// out stay below twice the final capacity, with one warning.
TEST(Archive, ReadingALargeFileGrowsTheStorageGeometrically)
{
    constexpr size_t size = 6u << 20;
    // Every third piece contains escapes, so the long text reaches the storage in many short runs
    // instead of whole blocks.
    std::string escaped;
    for (size_t i = 0; escaped.size() < size; ++i)
        escaped += i % 3 ? "abcdefghijklmnopqrstuvwxyz" : "ab\\\\c\\\"";
    // One member written again and again: every text is kept, but the tree holds one node.
    std::string members;
    // Lengths run from 200 to 249, so the texts don't line up with the blocks or with the
    // capacity.
    for (size_t i = 0; members.size() < size; ++i)
        members += "'k':'" + std::string(200 + i % 50, char('a' + i % 26)) + "',";
    const struct
    {
        const char* name;
        std::string text;
    } cases[] = {
        {"one long string", "{\"a\":\"" + std::string(size, 'x') + "\"}"},
        {"one long string with escapes", "{\"a\":\"" + escaped + "\"}"},
        {"one long literal", "{\"a\":" + std::string(size, '7') + "}"},
        {"one key repeated", "{" + members + "}"},
    };
    BaseFolder folder;
    for (const auto& c : cases)
    {
        folder.write("large.json", c.text);
        char initial[4096];
        Archive archive(initial, sizeof(initial));
        LogLines log;
        // Doubling from 32 KiB to a capacity C asks for 2C - 32 KiB in total, just below the bound
        // checked later. Growing by a fixed step would ask for many times that amount with 6 MiB
        // of text.
        size_t requested = 0;
        {
            // Lets requests through and records them. The inner scope keeps the hook to the read
            // alone, and the list is summed before the hook goes.
            const TestSupport::ScopedAllocator heap(-1);
            ASSERT_EQ(archive.createFromJSONFile("large.json"), 0u) << c.name;
            for (const size_t bytes : heap.s_requests)
                requested += bytes;
        }
        const uint capacity = archive.m_buffer.m_capacity;
        EXPECT_GE(capacity, archive.m_allocator.m_used) << c.name;
        EXPECT_LT(requested, 2 * size_t(capacity)) << c.name;
        EXPECT_EQ(log.count("Performance warning: dynamically allocating 32kB for archive file"), 1u) << c.name;
        // Together with the line before, this rules out a second performance warning of any other
        // wording.
        EXPECT_EQ(log.count("Performance warning"), 1u) << c.name;
        EXPECT_EQ(archive.m_root.m_members.size(), 1u) << c.name;
    }
}

TEST(Archive, OversizedRequestsFailWithoutWrapping)
{
    Archive archive(nullptr, 0);
    // Taken first so that there are used bytes to add to. In 32 bits 100 + 0xffffffff - 50 wraps
    // round to 49, which would seem to fit the storage.
    ASSERT_TRUE(archive.allocate(100).isValid());
    const uint capacity = archive.m_buffer.m_capacity;
    const struct
    {
        const char* name;
        uint64 bytes;
    } cases[] = {
        {"wraps 32 bits with the used bytes", 0xffffffffull - 50},
        {"largest 32-bit count", 0xffffffffull},
        {"past 32 bits", 1ull << 32},
        {"far past 32 bits", 1ull << 40},
        {"capacity would reach 2 GiB", Archive::MAX_STORAGE_CAPACITY},
    };
    // Installed after the first allocation, which needed a heap that works.
    RefusingHeap heap;
    for (const auto& c : cases)
    {
        LogLines log;
        const Archive::StringRef reference = archive.allocate(c.bytes);
        EXPECT_FALSE(reference.isValid()) << c.name;
        EXPECT_EQ(reference.m_buffer, nullptr) << c.name;
        EXPECT_EQ(reference.m_length, 0u) << c.name;
        // A refused request must not move the fill mark, or later texts would start beyond the end
        // of the storage.
        EXPECT_EQ(archive.m_allocator.m_used, 100u) << c.name;
        EXPECT_EQ(archive.m_buffer.m_capacity, capacity) << c.name;
        EXPECT_TRUE(log.lines.empty()) << c.name;
    }
    // The sizes are turned down before the heap is asked; a refusal by the heap would give the
    // same results above, so the count is what tells them apart.
    EXPECT_EQ(RefusingHeap::s_requests, 0u);
}

TEST(Archive, FailedStorageIsAnErrorNeverANullText)
{
    // 5000 characters don't fit the initial 4096 bytes, so each case needs a growth that the hook
    // refuses. The short texts before them do fit and are read as usual.
    const std::string longText(5000, 'x');
    const std::string longNumber(5000, '7');
    const struct
    {
        const char* name;
        std::string text;
        const char* storageLine;
        const char* error;
        std::vector<std::string> tree;
    } cases[] = {
        {"string value", "{'a':'1','b':'" + longText + "'}", "Failed to parse JSON string: out of memory",
         "Syntax error: unexpected end-of-file in archive file", {"a=1"}},
        {"literal value", "{'a':'1','b':" + longNumber + "}", "Failed to parse JSON literal: out of memory",
         "Syntax error: unexpected end-of-file in archive file", {"a=1"}},
        {"key", "{'a':'1','" + longText + "':'2'}", "Failed to parse JSON string: out of memory",
         "Syntax error: unexpected end-of-file in archive file", {"a=1"}},
        {"text after the root", "{'a':'1'} '" + longText + "'", "Failed to parse JSON string: out of memory",
         "Syntax error: expected end of file in archive file", {"a=1"}},
    };
    BaseFolder folder;
    for (const auto& c : cases)
    {
        folder.write("large.json", c.text);
        char initial[4096];
        Archive archive(initial, sizeof(initial));
        RefusingHeap heap;
        LogLines log;
        // The lack of memory is told by the log; the code is that of a syntax error, because the
        // lexer stops there as if the file had ended. After the root, the same stop reads as text
        // that shouldn't be there.
        EXPECT_EQ(archive.createFromJSONFile("large.json"), ERROR_CODE_INVALID_DATA) << c.name;
        EXPECT_EQ(log.count(c.storageLine), 1u) << c.name;
        EXPECT_EQ(log.count(c.error), 1u) << c.name;
        // The member whose text was lost is absent rather than present with a false "null".
        EXPECT_EQ(Flatten(archive), c.tree) << c.name;
    }
    char initial[16];
    Archive archive(initial, sizeof(initial));
    RefusingHeap heap;
    LogLines log;
    const Archive::StringRef reference = archive.createString(longText.c_str());
    EXPECT_FALSE(reference.isValid());
    EXPECT_EQ(archive.m_allocator.m_used, 0u);
    // The archive still stands on its initial buffer, with nothing used.
    EXPECT_EQ(archive.m_buffer.m_data, initial);
    // createString reports through its result alone; the lines in the cases above came from the
    // lexer.
    EXPECT_TRUE(log.lines.empty());
}

TEST(Archive, WriterLayout)
{
    Archive archive(nullptr, 0);
    // Added first but written last, as the layout follows the hash order and not the order of
    // insertion.
    SetText(archive, archive.m_root, "aa", "1");
    SetText(archive, archive.m_root, "b", "x\"y\\z");
    Archive::Value& object = archive.m_root.createValueForKey(Archive::Key("c"));
    // The key is escaped when it is stored and the value when it is written. The expected text has
    // one backslash in the key, so the writer doesn't escape keys a second time.
    SetText(archive, object, "k\"ey", "it's");
    archive.m_root.createValueForKey(Archive::Key("d"));
    std::string text;
    ASSERT_EQ(archive.writeToJSONString(text), 0u);
    EXPECT_EQ(text, "{\n"
                    "\t\"b\": \"x\\\"y\\\\z\",\n"
                    "\t\"c\": {\n"
                    "\t\t\"k\\\"ey\": \"it's\"\n"
                    "\t},\n"
                    "\t\"d\": {},\n"
                    "\t\"aa\": \"1\"\n"
                    "}\n");

    Archive empty(nullptr, 0);
    // The string still holds the first layout, so this also shows that the writer replaces its
    // content instead of adding to it.
    ASSERT_EQ(empty.writeToJSONString(text), 0u);
    EXPECT_EQ(text, "{}\n");
}

TEST(Archive, WriteThenReadGivesAnEqualTree)
{
    const std::string cutInEscape = std::string(62, 'k') + "\"z";
    // Keys and texts that could upset the writer's quoting or the reader's tokens: quotes and
    // backslashes, a trailing backslash next to the closing quote, line breaks, raw control bytes,
    // empty strings, and the word that an invalid reference reads as.
    const struct
    {
        const char* key;
        std::string text;
    } members[] = {
        {"plain", "value"},
        {"quote\"d", "say \"hi\""},
        {"back\\slash", "C:\\path\\"},
        {"apostrophe's", "it's"},
        {"crlf", "line one\r\nline two\r\n"},
        {"blanks", " \t lead and trail \t "},
        {"empty", ""},
        {"punctuation", "{[:,]}'\""},
        {"utf8 \xc3\xa9", "na\xc3\xafve \xe2\x98\x83"},
        {"control", "\x01\x02\x7f\xff"},
        {"", "empty key"},
        {"null", "null"},
        {"0123456789012345678901234567890123456789012345678901234567890123456789", "cut key"},
        {cutInEscape.c_str(), "cut after the added backslash"},
    };
    Archive archive(nullptr, 0);
    for (const auto& m : members)
        SetText(archive, archive.m_root, m.key, m.text.c_str());
    Archive::Value& nested = archive.m_root.createValueForKey(Archive::Key("nested"));
    nested.createValueForKey(Archive::Key("empty object"));
    Archive::Value& list = nested.createValueForKey(Archive::Key("list"));
    // Number keys give the members that an array would have, though the writer puts them out as an
    // object.
    for (uint i = 0; i < 12; ++i)
        SetText(archive, list.createValueForKey(i), "m_value", std::to_string(i).c_str());
    Archive::Value* deep = &archive.m_root;
    // The root is level 1, so 255 steps reach level 256, the deepest that can be read back. The
    // text placed there adds no level.
    for (int level = 1; level < int(Archive::MAX_NESTING_DEPTH); ++level)
        deep = &deep->createValueForKey(Archive::Key("deeper"));
    SetText(archive, *deep, "bottom", "256 levels");

    BaseFolder folder;
    ASSERT_EQ(archive.writeToJSONFile(folder.path("written.json").c_str()), 0u);
    Archive read(nullptr, 0);
    ASSERT_EQ(read.createFromJSONFile("written.json"), 0u);
    ExpectSameTree(archive.m_root, read.m_root, "");
    std::string text;
    ASSERT_EQ(archive.writeToJSONString(text), 0u);
    // The file and string forms must agree byte for byte, so a check of one layout covers the
    // other.
    EXPECT_EQ(text, folder.read("written.json"));
    // A completed write leaves no temporary file next to its target.
    EXPECT_FALSE(fs::exists(folder.root / "written.json.tmp"));
}

TEST(Archive, ParsedFilesSurviveWriteAndRead)
{
    // Depends on data that a system may not have installed; without it the test is skipped and not
    // failed.
    const char* isoCodes = "/usr/share/iso-codes/json/iso_639-3.json";
    if (!fs::exists(isoCodes))
        GTEST_SKIP() << isoCodes << " is not installed";
    const std::string saved = OS::GetPaths().baseDirectory;
    // Set directly, as a BaseFolder would make, and later remove, a folder of its own.
    BaseFolder::SetBaseDirectory("/usr/share/iso-codes/json");
    char initial[4096];
    Archive original(initial, sizeof(initial));
    const ErrorCode readCode = original.createFromJSONFile("iso_639-3.json");
    // Restored before the first ASSERT, which could otherwise leave the directory changed for the
    // tests that follow.
    BaseFolder::SetBaseDirectory(saved.c_str());
    ASSERT_EQ(readCode, 0u);
    ASSERT_EQ(original.m_root.m_members.size(), 1u);
    // The root was just found to have one member, so the first is the list of languages whatever
    // its key is called.
    const Archive::Value& languages = original.m_root.m_members.begin()->second;
    EXPECT_GT(languages.m_members.size(), 7000u);
    // The items of a read array are members keyed by their index, so the first is found under 0.
    EXPECT_STREQ(languages.m_members.find(Archive::Key(0u))->second.m_members.find(Archive::Key("name"))
                     ->second.m_data.getText(),
                 "Ghotuo");

    BaseFolder folder;
    ASSERT_EQ(original.writeToJSONFile(folder.path("iso.json").c_str()), 0u);
    Archive read(nullptr, 0);
    ASSERT_EQ(read.createFromJSONFile("iso.json"), 0u);
    ExpectSameTree(original.m_root, read.m_root, "");
}

TEST(Archive, WriterFailuresLeaveThePreviousFile)
{
    // The archives are built once and shared by the cases, which is possible because writing is a
    // const operation.
    Archive lostText(nullptr, 0);
    Archive::Value& lost = lostText.m_root.createValueForKey(Archive::Key("lost"));
    lost.m_type = Archive::VALUE_TYPE_TEXT; // what a writer leaves when the storage refused the text
    Archive tooDeep(nullptr, 0);
    Archive::Value* deep = &tooDeep.m_root;
    // 256 steps below the root make 257 levels, one more than the reader accepts.
    for (uint level = 0; level < Archive::MAX_NESTING_DEPTH; ++level)
        deep = &deep->createValueForKey(Archive::Key("deeper"));
    Archive fine(nullptr, 0);
    SetText(fine, fine.m_root, "a", "1");
    const struct
    {
        const char* name;
        const Archive* archive;
        const char* file;
        ErrorCode code;
        const char* message;
        // The string form needs no folder, so the case that fails for its path alone succeeds
        // here.
        ErrorCode stringCode;
    } cases[] = {
        {"text lost to the storage", &lostText, "project.json", ERROR_CODE_OUT_OF_MEMORY,
         "Archive value `lost' lost its text: out of memory", ERROR_CODE_OUT_OF_MEMORY},
        {"deeper than the reader takes", &tooDeep, "project.json", ERROR_CODE_INVALID_DATA,
         "Unable to write an archive nested deeper than 256 levels: it could not be read back",
         ERROR_CODE_INVALID_DATA},
        {"folder missing", &fine, "missing/project.json", ERROR_CODE_CANNOT_ACQUIRE,
         "Unable to open file stream for `", ERROR_CODE_NONE},
    };
    BaseFolder folder;
    for (const auto& c : cases)
    {
        // Written anew for each case, so damage done by one can't show up in the next.
        folder.write("project.json", "{'previous':'1'}");
        LogLines log;
        EXPECT_EQ(c.archive->writeToJSONFile(folder.path(c.file).c_str()), c.code) << c.name;
        ASSERT_FALSE(log.lines.empty()) << c.name;
        EXPECT_NE(log.lines[0].find(c.message), std::string::npos) << c.name << ": " << log.lines[0];
        // The failure must be noticed before the target is touched; for the missing folder the
        // file in the base folder is simply not involved.
        EXPECT_EQ(folder.read("project.json"), "{'previous':'1'}") << c.name;
        EXPECT_FALSE(fs::exists(folder.root / (std::string(c.file) + ".tmp"))) << c.name;
        // The string form fails alike, and a failure leaves no partial text behind.
        std::string text = "stale";
        EXPECT_EQ(c.archive->writeToJSONString(text), c.stringCode) << c.name;
        // Empty exactly when the call failed: the old content is gone after a failure, and after a
        // success the layout has taken its place.
        EXPECT_EQ(text.empty(), c.stringCode != ERROR_CODE_NONE) << c.name;
    }
}

TEST(Archive, WriteFailureOnTheDiskLeavesThePreviousFile)
{
    Archive archive(nullptr, 0);
    // Far more than the 4 KiB allowed below, so the write can't finish.
    SetText(archive, archive.m_root, "large", std::string(100000, 'x').c_str());
    BaseFolder folder;
    folder.write("project.json", "{'previous':'1'}");

    // Files may not grow past 4 KiB for the duration of the write: the disk is "full".
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // Lowers the soft limit alone. A process without privileges can't raise a hard limit again, so
    // lowering that would bind the rest of the test run.
    limited.rlim_cur = 4096;
    // Going past the limit raises this signal, which ends the process by default. When it is
    // ignored, the write call fails instead and the archive gets an error to report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    LogLines log;
    const ErrorCode code = archive.writeToJSONFile(folder.path("project.json").c_str());
    // Both settings hold for the whole process, so they are undone before any check. The limit
    // goes first, so that no write can meet it with the signal's old handler back in place.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(code, ERROR_CODE_CANNOT_ACQUIRE);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("Unable to write file stream for `"), std::string::npos) << log.lines[0];
    EXPECT_EQ(folder.read("project.json"), "{'previous':'1'}");
    // The part that did fit must be cleaned up and not left beside the old file.
    EXPECT_FALSE(fs::exists(folder.root / "project.json.tmp"));
}
