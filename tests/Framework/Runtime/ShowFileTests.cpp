// The show that the player loads: in the writer's form, with the music as its track, played from
// frame 1 to past the player's quit frame, and one layer per section of the music.
#include "ProjectTestSupport.h"

#include "MusicSections.h"
#include "OS.h"
#include "Runtime/CoreNodes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

using namespace Runtime;

namespace
{
    const std::string SHOW_PATH = std::string(SOURCE_ROOT) + "/Media/HarbourLight.sarnu";

    // Loads the show anew before each test and unloads it afterwards, so the tests share no
    // project state.
    class ShowFile : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            FillNodeFactory();
            // Copied before the load and written back in TearDown, because this path buffer
            // outlives the test and a changed value would reach the next one.
            m_savedBase = OS::GetPaths().baseDirectory;
            // A failed load is fatal here: the test body is skipped, but TearDown still runs.
            ASSERT_EQ(m_api.loadFromFile(SHOW_PATH.c_str()), ERROR_CODE_NONE);
        }

        void TearDown() override
        {
            m_api.unload();
            std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", m_savedBase.c_str());
        }

        API m_api;
        std::string m_savedBase;
    };
}

TEST_F(ShowFile, StoringTheLoadedShowGivesItsBytes)
{
    // Binary mode keeps line endings untranslated, since the comparison below is byte for byte.
    std::ifstream file(SHOW_PATH, std::ios::binary);
    const std::string committed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Archive archive(nullptr, 0);
    ASSERT_EQ(m_api.storeToArchive(archive), ERROR_CODE_NONE);
    std::string stored;
    ASSERT_EQ(archive.writeToJSONString(stored), ERROR_CODE_NONE);
    EXPECT_EQ(stored, committed);
}

TEST_F(ShowFile, TheMusicCoversThePlaybackAndTheLayersFollowItsSections)
{
    const Runtime::Internal::Project& project = m_api.m_project;
    EXPECT_EQ(project.m_start, 1);
    // The player quits at 6527, before the timeline would wrap.
    EXPECT_GT(project.m_end, 6527);
    const auto track = project.m_assets.find(uint(project.m_track));
    ASSERT_NE(track, project.m_assets.end());
    EXPECT_EQ(track->second.m_filename, "Music/HarbourLight.ogg");
    EXPECT_EQ(track->second.getType(), ASSET_TYPE_AUDIO);
    // Samples divided by the sample rate are seconds, and 24 frames go to a second: 10 seconds
    // make 240 frames, so a start at 1 allows an end of at most 241.
    const double musicFrames = double(DataGenerator::MUSIC_SAMPLE_COUNT) / DataGenerator::MUSIC_SAMPLE_RATE * 24.0;
    EXPECT_LE(double(project.m_end), 1.0 + musicFrames);

    ASSERT_EQ(project.m_layers.size(), size_t(DataGenerator::MUSIC_SECTION_COUNT));
    uint section = 0;
    // Layers pair with sections by position, so the container's order must be the order of the
    // music. The size check above keeps the section index in range.
    for (const auto& [id, layer] : project.m_layers)
    {
        const auto s = DataGenerator::MusicSectionId(section++);
        EXPECT_TRUE(layer.m_isEnabled) << layer.m_name;
        ASSERT_EQ(layer.m_ranges.getCount(), 1u) << layer.m_name;
        EXPECT_EQ(layer.m_ranges[0].m_start, int(DataGenerator::MusicSectionStartFrame(s))) << layer.m_name;
        // The range stops one frame before the section's end frame: an end frame of 241 needs a
        // range end of 240.
        EXPECT_EQ(layer.m_ranges[0].m_end, int(DataGenerator::MusicSectionEndFrame(s)) - 1) << layer.m_name;
        EXPECT_STREQ(layer.m_name, DataGenerator::MUSIC_SECTIONS[s].name);

        uint roots = 0;
        uint keyedLogic = 0;
        for (const auto& [nodeId, record] : project.m_nodes.find(id)->second)
        {
            ASSERT_NE(record.m_object, nullptr) << record.m_name;
            roots += record.m_object->m_type == &TypeRecordOf<RootNode>();
            if (record.m_object->m_type != &TypeRecordOf<LogicNode>())
                continue;
            uint keyed = 0;
            // A property counts only if it is flagged as keyframed and also has a key. Logic nodes
            // with 3, 1 and 0 such properties give a keyedLogic of 1, which passes; two nodes with
            // 2 each would fail.
            for (const auto& [hash, property] : record.m_object->m_nodeProperties)
                keyed += (property.m_flags & PROPERTY_FLAG_KEYFRAMED) && property.getKeyframeCount(0) > 0;
            keyedLogic += keyed >= 2;
        }
        EXPECT_EQ(roots, 1u) << layer.m_name;
        EXPECT_EQ(keyedLogic, 1u) << layer.m_name;
    }
}
