/*
 * Runs the GPU prefix sums, reductions and radix sorts of RenderInterface on seeded inputs and
 * compares what comes back with results computed on the CPU by the standard algorithms. A typical
 * test builds its input as a vector, uploads it, calls one operation, reads the buffer back and
 * checks it against the vector, which stays untouched on the CPU. The operations draw temporary
 * memory from one shared scratch pool, so several tests rewind its allocation offset before a call
 * to start from a known state. The last tests cover refused calls, which must dispatch nothing,
 * and the pool itself as it grows and shrinks between frames.
 */
#include "../ContainerTestSupport.h"
#include "CommandTestSupport.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

using namespace Rendering;
using TestSupport::CountedGlCall;
using TestSupport::LogCapture;
using TestSupport::ReadBuffer;

namespace
{
    // Adds nothing to the base fixture; the separate class gives these tests their own suite name
    // and their own run of the suite-level setup.
    class GpuAlgorithmsTest : public TestSupport::CommandGpuTest
    {
    };

    // Element i is the sum of the elements before it, so {3, 1, 4} gives {0, 3, 4} and the total
    // of 8 appears nowhere. The initial value T(0) also fixes the type of the running sum: uint
    // sums wrap at 32 bits, and float sums are not widened to double.
    template <typename T>
    std::vector<T> ExclusiveScan(const std::vector<T>& values)
    {
        std::vector<T> sums(values.size());
        std::exclusive_scan(values.begin(), values.end(), sums.begin(), T(0));
        return sums;
    }

    // The same count and seed repeat the same values within one build, but the standard leaves the
    // distribution's algorithm to the library, so expected results are computed from the returned
    // vector and not written down as constants. Values lie in [-1, 1), which keeps running sums
    // small and lets a test plant an extreme outside that range.
    std::vector<float> RandomFloats(size_t count, uint seed)
    {
        std::mt19937 generator(seed);
        std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
        std::vector<float> values(count);
        for (float& value : values)
            value = distribution(generator);
        return values;
    }
} // namespace

// The pass count and the partial buffers follow the element count: one block, two levels with
// a partial buffer of ceil(n / 1024), three levels with a second of ceil(that / 1024).
TEST_F(GpuAlgorithmsTest, ExclusiveScansMatchTheCpu)
{
    // Each level after the first costs two more dispatches, hence 1, 3 and 5. For 1,048,577
    // elements the first partial buffer holds ceil(1048577 / 1024) = 1025 words; rounded up to a
    // multiple of 4 words that is 1028, where the second buffer of ceil(1025 / 1024) = 2 words
    // begins.
    const struct
    {
        const char* name;
        uint count;
        bool inPlace;
        int dispatches;
        // Expected pool offset after the scan, in words, counted from an offset of 0.
        uint scratchWords;
    } cases[] = {
        {"1 element", 1, false, 1, 0},
        {"1024 elements: one block", 1024, false, 1, 0},
        {"1025 elements: two levels", 1025, false, 3, 2},
        {"1025 elements in place", 1025, true, 3, 2},
        // Partial buffers of 1025 and 2 elements; the second starts at the next 16 bytes.
        {"1,048,577 elements: three levels", 1048577, false, 5, 1028 + 2},
    };
    for (const auto& c : cases)
    {
        const std::vector<uint> values = RandomWords(c.count, c.count, 1000);
        auto source = MakeBuffer(values);
        auto destination = c.inPlace ? nullptr : MakeBuffer(std::vector<uint>(c.count, 0xDEADu));
        // In place, source and destination are the same buffer, so the input is gone after the
        // scan and the check has to use the CPU copy in `values`. Otherwise the destination starts
        // filled with 0xDEAD, so that elements the scan skipped show up.
        StorageBuffer<uint>& target = c.inPlace ? *source : *destination;
        // Without this rewind the offset would still include the previous case's scratch, and the
        // comparison with scratchWords would fail.
        GpuScratch::s_scratchBuffer.m_allocationOffset = 0;
        CountedGlCall<&__glewDispatchCompute> dispatches;
        ASSERT_EQ(RenderInterface::ScanExclusiveSum(target, *source), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(dispatches.count(), c.dispatches) << c.name;
        EXPECT_EQ(GpuScratch::s_scratchBuffer.m_allocationOffset, c.scratchWords) << c.name;
        EXPECT_EQ(ReadBuffer<uint>(target), ExclusiveScan(values)) << c.name;
        EXPECT_EQ(RenderInterface::s_program, nullptr) << c.name << ": the render state is restored";
    }
}

// The two sizes cover both paths: 700 elements fit one block of 1024, while 5000 need five blocks
// and a second level.
TEST_F(GpuAlgorithmsTest, FloatScansMatchTheCpu)
{
    for (const uint count : {700u, 5000u})
    {
        const std::vector<float> values = RandomFloats(count, count);
        auto source = MakeBuffer(values);
        auto destination = MakeBuffer(std::vector<float>(count, 0.0f));
        ASSERT_EQ(RenderInterface::ScanExclusiveSum(*destination, *source), ERROR_CODE_NONE) << count;
        const std::vector<float> expected = ExclusiveScan(values);
        const std::vector<float> sums = ReadBuffer<float>(*destination);
        // Float addition is not associative, and the GPU adds block by block, so its rounding may
        // differ from the CPU's; hence a tolerance in place of equality. The ASSERT stops at the
        // first bad element, which keeps one wrong block from reporting thousands of failures.
        for (uint i = 0; i < count; ++i)
            ASSERT_NEAR(sums[i], expected[i], 1e-3f) << count << " elements, at " << i;
    }
}

// Each level reduces groups of 1024 to one value: 5000 elements become 5 and then 1 in two
// dispatches, and 1,048,577 become 1025, 2 and 1 in three. The number of dispatches follows the
// size of the source and not the count, which sits in a GPU buffer; that is why 10 counted
// elements still take two.
TEST_F(GpuAlgorithmsTest, ReductionsMatchTheCpu)
{
    // The extreme of the whole input sits at index 4000, past a count of 10.
    std::vector<uint> words = RandomWords(5000, 7, 1000000);
    words[4000] = 0;
    words[4001] = 2000000;
    std::vector<float> floats = RandomFloats(1048577, 8);
    // Index 1048576 is 1024 * 1024, so this element is alone in the last group of the first level.
    // As -5 lies below the random range, the minimum is right only if that one-element group is
    // carried through all three levels.
    floats[1048576] = -5.0f;
    // The count must be between 1 and the size of the vector. The case with a count past the end
    // therefore passes 5000 here, and the case with a count of 0 states its result directly.
    const auto minOf = [](const auto& values, size_t count)
    { return *std::min_element(values.begin(), values.begin() + ptrdiff_t(count)); };
    const auto maxOf = [](const auto& values, size_t count)
    { return *std::max_element(values.begin(), values.begin() + ptrdiff_t(count)); };
    // Marks the cases that pass no count buffer at all, so this value cannot itself be tested as a
    // count in this table.
    const uint noCount = 0xFFFFFFFFu;
    const struct
    {
        const char* name;
        bool floats;
        bool minimum;
        uint countValue;
        int dispatches;
        // A double holds every 32-bit uint and every float exactly, so one column serves both
        // element types and the comparison can be exact.
        double expected;
    } cases[] = {
        {"uint minimum of 5000: 5 groups, then 1", false, true, noCount, 2, double(minOf(words, 5000))},
        {"uint maximum of 5000", false, false, noCount, 2, double(maxOf(words, 5000))},
        {"uint minimum of the first 10 from the count buffer", false, true, 10, 2, double(minOf(words, 10))},
        {"uint maximum of the first 10 from the count buffer", false, false, 10, 2, double(maxOf(words, 10))},
        {"a count past the end counts every element", false, true, 1000000000, 2, double(minOf(words, 5000))},
        {"a count of 0 leaves the identity", false, false, 0, 2, 0.0},
        {"float minimum of 1,048,577: three levels", true, true, noCount, 3, double(minOf(floats, 1048577))},
        {"float maximum of the first 1000", true, false, 1000, 3, double(maxOf(floats, 1000))},
    };
    auto wordSource = MakeBuffer(words);
    auto floatSource = MakeBuffer(floats);
    for (const auto& c : cases)
    {
        // Stays null for noCount, and a null count buffer makes the reduction cover the whole
        // source.
        std::unique_ptr<StorageBuffer<uint>> countBuffer;
        if (c.countValue != noCount)
            countBuffer = MakeBuffer(std::vector<uint>{c.countValue});
        CountedGlCall<&__glewDispatchCompute> dispatches;
        double result = 0.0;
        if (c.floats)
        {
            auto destination = MakeBuffer(std::vector<float>{123.0f});
            const ErrorCode code =
                c.minimum ? RenderInterface::ReduceMin(*destination, *floatSource, countBuffer.get())
                          : RenderInterface::ReduceMax(*destination, *floatSource, countBuffer.get());
            ASSERT_EQ(code, ERROR_CODE_NONE) << c.name;
            result = ReadBuffer<float>(*destination)[0];
        }
        else
        {
            // The starting value of 123 differs from the 0 expected for an empty maximum, so that
            // case passes only if the reduction really wrote its identity.
            auto destination = MakeBuffer(std::vector<uint>{123});
            const ErrorCode code = c.minimum ? RenderInterface::ReduceMin(*destination, *wordSource, countBuffer.get())
                                             : RenderInterface::ReduceMax(*destination, *wordSource, countBuffer.get());
            ASSERT_EQ(code, ERROR_CODE_NONE) << c.name;
            result = ReadBuffer<uint>(*destination)[0];
        }
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(dispatches.count(), c.dispatches) << c.name;
    }
}

// The sort dispatches indirectly with a count buffer, directly without; both cover the whole
// key range, so the comparison is over all keys.
TEST_F(GpuAlgorithmsTest, AMillionRandomKeysSortAscending)
{
    const std::vector<uint> keys = RandomWords(1u << 20, 1234);
    auto buffer = MakeBuffer(keys);
    ASSERT_EQ(RenderInterface::SortRadix(*buffer), ERROR_CODE_NONE);
    std::vector<uint> expected = keys;
    // A plain sort is enough for the expected result: equal keys without values cannot be told
    // apart, so stability does not matter here.
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(ReadBuffer<uint>(*buffer) == expected);
}

// Checks what lands in the destination next to the sorted keys. With no source it is the original
// index of each key: keys {2, 1, 2} give {1, 0, 2}, where the two equal keys keep index 0 before
// index 2. With a source it is the source's values in that same order.
TEST_F(GpuAlgorithmsTest, KeyValueSortsAreStable)
{
    // Few distinct keys over several blocks of 2048, so that equal keys cross block borders.
    const uint count = 5000;
    const std::vector<uint> keys = RandomWords(count, 99, 12);
    std::vector<uint> permutation(count);
    std::iota(permutation.begin(), permutation.end(), 0u);
    // Compares keys alone and leaves ties to the stable sort, which keeps the lower index first.
    // Comparing the indices by their own value would lose the link to the keys.
    std::stable_sort(permutation.begin(), permutation.end(), [&](uint a, uint b) { return keys[a] < keys[b]; });
    std::vector<uint> sortedKeys = keys;
    std::sort(sortedKeys.begin(), sortedKeys.end());
    std::vector<uint> sourceValues(count);
    // Gives 3, 10, 17 and so on, so no value equals its own index and a destination that received
    // the permutation in place of the values would fail.
    for (uint i = 0; i < count; ++i)
        sourceValues[i] = i * 7 + 3;
    std::vector<uint> permutedValues(count);
    // The permutation is read as "output slot i comes from input slot permutation[i]"; applying it
    // the other way round would give a different order.
    for (uint i = 0; i < count; ++i)
        permutedValues[i] = sourceValues[permutation[i]];

    const struct
    {
        const char* name;
        bool withSource;
        // The counted case stores the full size in the count buffer, so its result must equal that
        // of the uncounted one.
        bool withCount;
    } cases[] = {
        {"the destination receives the permutation", false, false},
        {"the destination receives the source's values", true, false},
        {"the permutation with the count in a buffer", false, true},
    };
    for (const auto& c : cases)
    {
        auto keyBuffer = MakeBuffer(keys);
        auto destination = MakeBuffer(std::vector<uint>(count, 0xDEADu));
        auto source = c.withSource ? MakeBuffer(sourceValues) : nullptr;
        auto countBuffer = c.withCount ? MakeBuffer(std::vector<uint>{count}) : nullptr;
        ASSERT_EQ(RenderInterface::SortRadix(*keyBuffer, destination.get(), source.get(), countBuffer.get()),
                  ERROR_CODE_NONE)
            << c.name;
        EXPECT_EQ(ReadBuffer<uint>(*keyBuffer), sortedKeys) << c.name;
        EXPECT_EQ(ReadBuffer<uint>(*destination), c.withSource ? permutedValues : permutation) << c.name;
        if (source)
        {
            EXPECT_EQ(ReadBuffer<uint>(*source), sourceValues) << c.name << ": the source is only read";
        }
    }
}

// The sort's blocks: 8 threads of 1024 consecutive keys.
constexpr uint SORT_THREAD_KEYS = 1024;
// 8 * 1024 = 8192 keys; the size tables below are built from this number.
constexpr uint SORT_BLOCK_KEYS = 8 * SORT_THREAD_KEYS;

// Sizes around the digit, thread and block edges and inputs that stress one part of the sort:
// equal keys for stability, keys that differ only in their top or bottom digit, the largest keys
// and the bit patterns of signalling NaNs (keys and values pass through float texture views).
// Each sort returns its permutation, which must be the one of std::stable_sort; a keys-only sort
// must give the same keys, and the keys themselves as values must come out as the sorted keys.
TEST_F(GpuAlgorithmsTest, SortsMatchStableSortAcrossSizesAndInputs)
{
    const auto random = [](uint count, uint seed) { return RandomWords(count, seed); };
    const auto ascending = [](uint count, uint) {
        std::vector<uint> keys(count);
        std::iota(keys.begin(), keys.end(), 0u);
        return keys;
    };
    // Strictly falling with no wrap: for 20,000 keys it runs from 19,540,000 down to 977. The
    // factor spreads the keys over all four 8-bit digits, where plain indices would leave the top
    // one at zero.
    const auto descending = [](uint count, uint) {
        std::vector<uint> keys(count);
        for (uint i = 0; i < count; ++i)
            keys[i] = (count - i) * 977u;
        return keys;
    };
    // With every key equal, a stable sort has to return the identity permutation, so any
    // reordering shows.
    const auto equal = [](uint count, uint) { return std::vector<uint>(count, 0x80808080u); };
    // Turns the small random numbers into four fixed patterns. Their unsigned order is 0,
    // 0x7F800001, 0xFFFFFFFE, 0xFFFFFFFF; the last two differ in a single bit, so a key changed on
    // its way through the sort shows in the result.
    const auto extremes = [](uint count, uint seed) {
        std::vector<uint> keys = RandomWords(count, seed, 3);
        for (uint& key : keys)
            key = key == 0 ? 0u : key == 1 ? 0xFFFFFFFFu : key == 2 ? 0xFFFFFFFEu : 0x7F800001u;
        return keys;
    };
    // A number such as 5 becomes 0x05ABCDEF. The three lower digits are the same in each key, so
    // sorting by them must leave the order alone.
    const auto topDigitOnly = [](uint count, uint seed) {
        std::vector<uint> keys = RandomWords(count, seed, 255);
        for (uint& key : keys)
            key = (key << 24) | 0x00ABCDEFu;
        return keys;
    };
    // A number such as 5 becomes 0x12345605. The limit of 255 matters: a larger number would set
    // bits in the upper digits as well.
    const auto bottomDigitOnly = [](uint count, uint seed) {
        std::vector<uint> keys = RandomWords(count, seed, 255);
        for (uint& key : keys)
            key |= 0x12345600u;
        return keys;
    };
    // The sizes step over each edge in turn: 255 to 257 around the 256 values of a digit, 1025
    // past one thread's keys, and 8191 to 8193 around a block. Three blocks and a few is 3 * 8192
    // + 5 = 24581 keys, which leaves five keys in a fourth block.
    const struct
    {
        const char* name;
        uint count;
        // A plain function pointer is enough because the generators above capture nothing; one
        // that captured a variable would not convert to it.
        std::vector<uint> (*make)(uint count, uint seed);
    } cases[] = {
        {"1 key", 1, random},
        {"255 keys", 255, random},
        {"256 keys", 256, random},
        {"257 keys", 257, random},
        {"a thread's keys plus one", SORT_THREAD_KEYS + 1, descending},
        {"one block less one", SORT_BLOCK_KEYS - 1, random},
        {"one block", SORT_BLOCK_KEYS, random},
        {"one block plus one", SORT_BLOCK_KEYS + 1, random},
        {"three blocks and a few", 3 * SORT_BLOCK_KEYS + 5, random},
        {"100,000 random keys", 100000, random},
        {"100,000 equal keys", 100000, equal},
        {"already sorted", 20000, ascending},
        {"sorted backwards", 20000, descending},
        {"the largest and smallest keys", 20000, extremes},
        {"keys that differ in the top digit only", 20000, topDigitOnly},
        {"keys that differ in the bottom digit only", 20000, bottomDigitOnly},
    };
    for (const auto& c : cases)
    {
        const std::vector<uint> keys = c.make(c.count, c.count + 17);
        std::vector<uint> permutation(c.count);
        std::iota(permutation.begin(), permutation.end(), 0u);
        std::stable_sort(permutation.begin(), permutation.end(), [&](uint a, uint b) { return keys[a] < keys[b]; });
        std::vector<uint> sortedKeys(c.count);
        for (uint i = 0; i < c.count; ++i)
            sortedKeys[i] = keys[permutation[i]];

        auto keyBuffer = MakeBuffer(keys);
        auto destination = MakeBuffer(std::vector<uint>(c.count, 0xDEADu));
        // Rewinding is possible because the previous sort's results have already been read back
        // and its scratch is no longer needed. It also keeps the pool from filling up over the
        // cases.
        GpuScratch::s_scratchBuffer.m_allocationOffset = 0;
        ASSERT_EQ(RenderInterface::SortRadix(*keyBuffer, destination.get()), ERROR_CODE_NONE) << c.name;
        EXPECT_TRUE(ReadBuffer<uint>(*keyBuffer) == sortedKeys) << c.name;
        EXPECT_TRUE(ReadBuffer<uint>(*destination) == permutation) << c.name << ": the permutation";

        auto keysOnly = MakeBuffer(keys);
        GpuScratch::s_scratchBuffer.m_allocationOffset = 0;
        ASSERT_EQ(RenderInterface::SortRadix(*keysOnly), ERROR_CODE_NONE) << c.name;
        EXPECT_TRUE(ReadBuffer<uint>(*keysOnly) == sortedKeys) << c.name << ": keys only";

        auto keysAgain = MakeBuffer(keys);
        // Needs a buffer apart from keysAgain, which is sorted in place while the values are still
        // being read. Since each value equals its key, the destination must match the sorted keys
        // bit for bit.
        auto keysAsValues = MakeBuffer(keys);
        // The sort's scratch ranges start past another allocation of this frame.
        GpuScratch::s_scratchBuffer.m_allocationOffset = 0;
        // The five elements move the offset away from 0, so a pass that ignored the start of its
        // scratch range would use the wrong words.
        ASSERT_NE(GpuScratch::Allocate<Size4>(5).m_texture, nullptr) << c.name;
        ASSERT_EQ(RenderInterface::SortRadix(*keysAgain, destination.get(), keysAsValues.get()), ERROR_CODE_NONE)
            << c.name;
        EXPECT_TRUE(ReadBuffer<uint>(*destination) == sortedKeys) << c.name << ": the keys as values";
    }
}

// The count comes from the GPU: none, part of a block, or more than the buffers hold.
TEST_F(GpuAlgorithmsTest, CountedSortsClipToTheCapacity)
{
    // 2 * 8192 + 100 = 16484 keys: two full blocks and a partial third.
    const uint capacity = 2 * SORT_BLOCK_KEYS + 100;
    const std::vector<uint> keys = RandomWords(capacity, 21);
    const struct
    {
        const char* name;
        uint countValue;
        // Number of leading keys expected in order, which is the smaller of countValue and the
        // capacity.
        uint sorted;
    } cases[] = {
        {"a count of 0 moves nothing", 0, 0},
        {"a count of 1", 1, 1},
        {"a count inside the second block", SORT_BLOCK_KEYS + 3, SORT_BLOCK_KEYS + 3},
        {"a count past the capacity sorts every key", 0xFFFFFFFFu, capacity},
    };
    for (const auto& c : cases)
    {
        // Starts as the identity and has just its first c.sorted entries reordered. Past the count
        // the destination is thus expected to hold each key's own index and not the 0xDEAD it was
        // filled with, so even a count of 0 has to write 0, 1, 2 and so on.
        std::vector<uint> expectedValues(capacity);
        std::iota(expectedValues.begin(), expectedValues.end(), 0u);
        std::stable_sort(expectedValues.begin(), expectedValues.begin() + c.sorted,
                         [&](uint a, uint b) { return keys[a] < keys[b]; });
        std::vector<uint> expectedKeys(capacity);
        // Past the count expectedValues[i] is i, so this lookup leaves the uncounted keys at their
        // old places.
        for (uint i = 0; i < capacity; ++i)
            expectedKeys[i] = keys[expectedValues[i]];

        auto keyBuffer = MakeBuffer(keys);
        auto destination = MakeBuffer(std::vector<uint>(capacity, 0xDEADu));
        auto countBuffer = MakeBuffer(std::vector<uint>{c.countValue});
        GpuScratch::s_scratchBuffer.m_allocationOffset = 0;
        ASSERT_EQ(RenderInterface::SortRadix(*keyBuffer, destination.get(), nullptr, countBuffer.get()),
                  ERROR_CODE_NONE)
            << c.name;
        EXPECT_TRUE(ReadBuffer<uint>(*keyBuffer) == expectedKeys) << c.name;
        EXPECT_TRUE(ReadBuffer<uint>(*destination) == expectedValues) << c.name;
    }
}

// Sorts the first 1500 of 6000 keys. The keys from index 1500 on must stay put, even where they
// are smaller than sorted ones, and their destination entries must be their own indices.
TEST_F(GpuAlgorithmsTest, ACountBufferSortsOnlyTheCountedKeys)
{
    const uint capacity = 6000;
    // One block of keys counted out of three: the histogram holds only the counted blocks.
    const uint counted = 1500;
    const std::vector<uint> keys = RandomWords(capacity, 5);
    auto keyBuffer = MakeBuffer(keys);
    auto destination = MakeBuffer(std::vector<uint>(capacity, 0xDEADu));
    auto countBuffer = MakeBuffer(std::vector<uint>{counted});
    ASSERT_EQ(RenderInterface::SortRadix(*keyBuffer, destination.get(), nullptr, countBuffer.get()),
              ERROR_CODE_NONE);

    std::vector<uint> expectedKeys = keys;
    std::sort(expectedKeys.begin(), expectedKeys.begin() + counted);
    std::vector<uint> expectedValues(capacity);
    std::iota(expectedValues.begin(), expectedValues.end(), 0u);
    std::stable_sort(expectedValues.begin(), expectedValues.begin() + counted,
                     [&](uint a, uint b) { return keys[a] < keys[b]; });
    EXPECT_EQ(ReadBuffer<uint>(*keyBuffer), expectedKeys) << "keys past the count stay where they were";
    EXPECT_EQ(ReadBuffer<uint>(*destination), expectedValues);
}

// Rejected operations run no kernel and leave every buffer as it was.
TEST_F(GpuAlgorithmsTest, RejectedOperationsLeaveTheBuffersUntouched)
{
    const std::vector<uint> original = RandomWords(3000, 3);
    const std::vector<uint> sentinel(3000, 0xDEADu);
    // Declared but not given any storage with create(), and shared by all cases, so that the
    // operations have to detect it themselves.
    StorageBuffer<uint> uncreated;
    // The messages for missing scratch memory state the size of the failed request: 3000 elements
    // make ceil(3000 / 1024) = 3 partial results for a scan or reduction, while a sort asks for
    // one element per key.
    const struct
    {
        const char* name;
        // The pool is destroyed before the call and created again after the checks.
        bool withoutScratch;
        ErrorCode code;
        const char* message;
        // The lambdas in the table take auto parameters and capture nothing, so they convert to
        // this pointer type. Each picks the buffers it needs out of the four.
        ErrorCode (*run)(StorageBuffer<uint>& keys, StorageBuffer<uint>& values, StorageBuffer<uint>& shorter,
                         StorageBuffer<uint>& uncreated);
    } cases[] = {
        {"scan of mismatched sizes", false, ERROR_CODE_INVALID_ARGUMENT, "The sizes of the scan buffers do not match",
         [](auto& keys, auto&, auto& shorter, auto&) { return RenderInterface::ScanExclusiveSum(shorter, keys); }},
        {"scan into a buffer never created", false, ERROR_CODE_NOT_INITIALIZED,
         "The scan destination buffer was not created properly",
         [](auto& keys, auto&, auto&, auto& uncreated) { return RenderInterface::ScanExclusiveSum(uncreated, keys); }},
        {"sort with a source of another size", false, ERROR_CODE_INVALID_ARGUMENT,
         "The sizes of the sort buffers do not match",
         [](auto& keys, auto& values, auto& shorter, auto&)
         { return RenderInterface::SortRadix(keys, &values, &shorter); }},
        {"sort with fewer keys than values", false, ERROR_CODE_INVALID_ARGUMENT,
         "The sizes of the sort buffers do not match",
         [](auto&, auto& values, auto& shorter, auto&) { return RenderInterface::SortRadix(shorter, &values); }},
        {"sort with a count buffer never created", false, ERROR_CODE_NOT_INITIALIZED,
         "The count buffer was not created properly",
         [](auto& keys, auto&, auto&, auto& uncreated)
         { return RenderInterface::SortRadix(keys, nullptr, nullptr, &uncreated); }},
        {"reduction from a buffer never created", false, ERROR_CODE_NOT_INITIALIZED,
         "The source buffer was not created properly",
         [](auto&, auto& values, auto&, auto& uncreated) { return RenderInterface::ReduceMin(values, uncreated); }},
        {"scan without scratch memory", true, ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate 3 elements",
         [](auto& keys, auto& values, auto&, auto&) { return RenderInterface::ScanExclusiveSum(values, keys); }},
        {"reduction without scratch memory", true, ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate 3 elements",
         [](auto& keys, auto& values, auto&, auto&) { return RenderInterface::ReduceMax(values, keys); }},
        {"sort without scratch memory", true, ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate 3000 elements",
         [](auto& keys, auto& values, auto&, auto&) { return RenderInterface::SortRadix(keys, &values); }},
    };
    for (const auto& c : cases)
    {
        if (c.withoutScratch)
        {
            ASSERT_EQ(GpuScratch::Destroy(), ERROR_CODE_NONE);
        }
        // Created anew for each case and filled with three different contents, so a change made by
        // one case cannot carry over to the next and a write to the wrong buffer is noticed.
        auto keys = MakeBuffer(original);
        auto values = MakeBuffer(sentinel);
        auto shorter = MakeBuffer(std::vector<uint>(2000, 0xBEEFu));
        // Started after the buffers exist, so that the messages and dispatches counted belong to
        // the call under test.
        LogCapture log;
        CountedGlCall<&__glewDispatchCompute> dispatches;
        EXPECT_EQ(c.run(*keys, *values, *shorter, uncreated), c.code) << c.name;
        EXPECT_EQ(dispatches.count(), 0) << c.name;
        EXPECT_GE(log.count(c.message), 1u) << c.name;
        EXPECT_EQ(ReadBuffer<uint>(*keys), original) << c.name;
        EXPECT_EQ(ReadBuffer<uint>(*values), sentinel) << c.name;
        EXPECT_EQ(ReadBuffer<uint>(*shorter), std::vector<uint>(2000, 0xBEEFu)) << c.name;
        if (c.withoutScratch)
        {
            // The checks above use EXPECT and do not leave the test, so a mismatch still gets here
            // and the following cases find a pool again.
            ASSERT_EQ(GpuScratch::Create(SCRATCH_BYTES), ERROR_CODE_NONE);
        }
    }
}

// Both buffers are created with valid sizes, so the element type is the one reason left for
// refusal. Signed integers compile but are turned down at run time with an error code and one
// message per call.
TEST_F(GpuAlgorithmsTest, ReductionsOfOtherElementTypesAreRefused)
{
    StorageBuffer<std::int32_t> destination;
    StorageBuffer<std::int32_t> source;
    ASSERT_EQ(destination.create(1), ERROR_CODE_NONE);
    ASSERT_EQ(source.create(10), ERROR_CODE_NONE);
    LogCapture log;
    EXPECT_EQ(RenderInterface::ReduceMin(destination, source), ERROR_CODE_INVALID_DATA);
    EXPECT_EQ(RenderInterface::ReduceMax(destination, source), ERROR_CODE_INVALID_DATA);
    EXPECT_EQ(log.count("Unsupported data type for minimum reduction"), 1u);
    EXPECT_EQ(log.count("Unsupported data type for maximum reduction"), 1u);
}

// The scratch pool grows while an operation runs: what earlier passes wrote moves along.
TEST_F(GpuAlgorithmsTest, AScratchGrowthKeepsWhatThisFrameWrote)
{
    // Fill the pool almost to the end with data of this frame, then sort more than fits.
    const uint filled = SCRATCH_BYTES / 4 - 64;
    // Leaves 64 words of the pool free, far too few for sorting 20,000 keys, so the sort has to
    // grow the pool while this range is in use.
    const BufferRange earlier = GpuScratch::Allocate<Size4>(filled);
    ASSERT_NE(earlier.m_texture, nullptr);
    auto pattern = MakeBuffer(RandomWords(filled, 11));
    ASSERT_EQ(RenderInterface::Copy(*earlier.m_texture, earlier.m_start, *pattern, 0, filled), ERROR_CODE_NONE);

    const std::vector<uint> keys = RandomWords(20000, 12);
    auto keyBuffer = MakeBuffer(keys);
    LogCapture log;
    ASSERT_EQ(RenderInterface::SortRadix(*keyBuffer), ERROR_CODE_NONE);
    EXPECT_GE(log.count("Performance warning: resizing GPU scratch pool"), 1u);
    std::vector<uint> expected = keys;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ReadBuffer<uint>(*keyBuffer), expected);
    // Reads the pool through the range obtained before the growth: both its texture pointer and
    // its start must still lead to the data afterwards.
    std::vector<uint> kept = ReadBuffer<uint>(*earlier.m_texture);
    // The tail goes first because its position is counted from the front; removing the front first
    // would shift it. What remains is [m_start, m_start + filled).
    kept.erase(kept.begin() + earlier.m_start + filled, kept.end());
    kept.erase(kept.begin(), kept.begin() + earlier.m_start);
    EXPECT_EQ(kept, ReadBuffer<uint>(*pattern));
}

// A pool grown for one heavy frame goes back to its starting size after IDLE_FRAME_LIMIT frames in
// a row that fit in it; a frame that needs more in between starts the count again. Afterwards it
// still serves what fits and grows again for what does not.
TEST_F(GpuAlgorithmsTest, AGrownScratchPoolGoesBackToItsStartingSizeAfterIdleFrames)
{
    const uint startingWords = SCRATCH_BYTES / 4;
    // Runs whole frames that each take `words` from the pool between the begin and the fence. A
    // failed ASSERT in here leaves just the lambda, so the test itself goes on.
    const auto frames = [](uint count, uint words) {
        for (uint i = 0; i < count; ++i)
        {
            RenderInterface::BeginFramePools(GetFrameSlot());
            ASSERT_NE(GpuScratch::AllocateWords(words).m_texture, nullptr);
            RenderInterface::FenceFramePools(GetFrameSlot());
        }
    };
    RenderInterface::BeginFramePools(GetFrameSlot());
    {
        LogCapture log;
        // Asks for 1000 words more than the starting size, which forces the growth that later
        // frames must undo.
        ASSERT_NE(GpuScratch::AllocateWords(startingWords + 1000).m_texture, nullptr);
        ASSERT_EQ(log.count("Performance warning: resizing GPU scratch pool"), 1u);
    }
    const uint grownWords = GpuScratch::s_scratchBuffer.getElementCount();
    ASSERT_GT(grownWords, startingWords);

    // The heavy frame above, then frames that fit, then one that does not: it starts the count
    // again. A frame's use is judged when the next begins.
    frames(GpuScratch::IDLE_FRAME_LIMIT - 1, 100);
    // The grown pool has room for this request, so nothing is resized. It still counts as heavy
    // because a frame is measured against the starting size.
    frames(1, startingWords + 10);
    // A request of exactly the starting size still counts as fitting. The first begin in this run
    // judges the heavy frame and restarts the count; the other IDLE_FRAME_LIMIT - 1 begins each
    // judge a frame that fits, one short of the limit.
    frames(GpuScratch::IDLE_FRAME_LIMIT, startingWords);
    // IDLE_FRAME_LIMIT - 1 frames that fit have ended.
    EXPECT_EQ(GpuScratch::s_scratchBuffer.getElementCount(), grownWords) << "a heavy frame starts the count again";

    const GLuint grownBuffer = GpuScratch::s_scratchBuffer.getBuffer();
    // This begin judges the last of those frames, reaches the limit and shrinks the pool. The
    // changed buffer name below shows that the storage was replaced, and the offset must be back
    // at 0.
    RenderInterface::BeginFramePools(GetFrameSlot());
    EXPECT_EQ(GpuScratch::s_scratchBuffer.getElementCount(), startingWords);
    EXPECT_NE(GpuScratch::s_scratchBuffer.getBuffer(), grownBuffer);
    EXPECT_EQ(GpuScratch::s_scratchBuffer.m_allocationOffset, 0u);

    // The smaller pool works: a sort inside it, then one that grows it again.
    for (const uint count : {1000u, 300000u})
    {
        const std::vector<uint> keys = RandomWords(count, count);
        auto keyBuffer = MakeBuffer(keys);
        ASSERT_EQ(RenderInterface::SortRadix(*keyBuffer), ERROR_CODE_NONE) << count;
        std::vector<uint> expected = keys;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ReadBuffer<uint>(*keyBuffer), expected) << count;
    }
    // Confirms that the larger sort did outgrow the starting size, so the loop has covered both a
    // sort that fits and a second growth.
    EXPECT_GT(GpuScratch::s_scratchBuffer.getElementCount(), startingWords);
}
