// The interleaved order of a dispatch's groups, read back from a kernel that writes the item each
// group takes: every item is taken once, and a stretch of consecutive groups (what the driver
// gives one of its threads) takes an even share of the whole range.
#include "CommandTestSupport.h"

#include "Rendering/RenderInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

using namespace Rendering;

namespace
{
    class GroupOrderProgram : public ProgramDeclaration<GroupOrderProgram>
    {
    public:
        static constexpr const char* s_name = "GroupOrderReader";

        GroupOrderProgram() { declare(); }

        void declareParameters()
        {
            DeclareParameter(m_outputIndex, "Output", SHADER_PARAMETER_ACCESS_WRITE);
            DeclareParameter(m_countIndex, "Count", SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_outputIndex;
        uint m_countIndex;
    };

    // Groups dispatched past the count, as a dispatch split over y runs them.
    constexpr uint EXTRA_GROUPS = 5;

    class DispatchGroupsTest : public TestSupport::CommandGpuTest
    {
    protected:
        // The item of every group of a dispatch of count + EXTRA_GROUPS groups.
        std::vector<uint> readOrder(uint count)
        {
            s_suiteMedia->install("GroupOrderReader.comp");
            s_suiteMedia->installEngineShader("DispatchGroups.glsl");
            GroupOrderProgram program;
            ReloadSources(program);
            static const Kernel s_readGroupOrder("ReadGroupOrder", 1);
            StorageBuffer<uint> output;
            EXPECT_EQ(output.create(count + EXTRA_GROUPS), ERROR_CODE_NONE);
            program.getParameter(program.m_outputIndex).setBuffer(&output);
            program.getParameter(program.m_countIndex).setValue(count);
            Dispatch(program, s_readGroupOrder, count + EXTRA_GROUPS);
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            std::vector<uint> items = TestSupport::ReadBuffer<uint>(output);
            program.resetBindings();
            return items;
        }
    };
} // namespace

TEST_F(DispatchGroupsTest, EveryItemIsTakenOnceAndTheGroupsPastTheCountKeepTheirIndex)
{
    // Fewer items than runs, runs of one length, and runs of two lengths.
    for (const uint count : {1u, 63u, 64u, 65u, 127u, 4096u, 4161u, 60001u})
    {
        const std::vector<uint> items = readOrder(count);
        ASSERT_EQ(items.size(), size_t(count + EXTRA_GROUPS)) << count;
        std::vector<uint> taken(items.begin(), items.begin() + count);
        std::sort(taken.begin(), taken.end());
        std::vector<uint> expected(count);
        std::iota(expected.begin(), expected.end(), 0u);
        EXPECT_EQ(taken, expected) << count << " items";
        for (uint group = count; group < count + EXTRA_GROUPS; ++group)
            EXPECT_EQ(items[group], group) << count << " items";
    }
}

TEST_F(DispatchGroupsTest, EachStretchOfGroupsTakesAnEvenShareOfEveryPartOfTheItems)
{
    // Eight threads, each given an eighth of the groups; the items cut into eighths.
    constexpr uint COUNT = 60001;
    constexpr uint PARTS = 8;
    const std::vector<uint> items = readOrder(COUNT);
    ASSERT_EQ(items.size(), size_t(COUNT + EXTRA_GROUPS));
    for (uint stretch = 0; stretch < PARTS; ++stretch)
    {
        uint share[PARTS] = {};
        for (uint group = stretch * COUNT / PARTS; group < (stretch + 1) * COUNT / PARTS; ++group)
            ++share[items[group] * PARTS / COUNT];
        const uint even = COUNT / (PARTS * PARTS);
        for (uint part = 0; part < PARTS; ++part)
            EXPECT_NEAR(double(share[part]), double(even), even * 0.05)
                << "stretch " << stretch << " in part " << part;
    }
}
