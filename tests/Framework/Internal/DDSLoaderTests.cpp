/*
 * Checks how a DDSLoader turns DDS files into an image description and a block of texels, and
 * which files it refuses. Synthetic files come from a Header passed through MakeFile, real ones
 * from the data folder, and both reach the loader as SDL streams. There are two ways in: parse
 * takes uncompressed texels and derives the channel count from the amount of data, while
 * parseBlockCompressed takes DXT1 and DXT5 blocks with their mip chains. A refused file is checked
 * by its error code, its log message and the loader's state, which a failure must leave as it was.
 * The base folder is process-wide state, so the tests that change it restore it through a scope
 * object.
 */
#include "Internal/DDSLoader.h"
#include "OS.h"

#include "../ContainerTestSupport.h"
#include "../FileTestSupport.h"

#include <SDL2/SDL_error.h>
#include <SDL2/SDL_rwops.h>
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using Internal::DDSLoader;
using namespace Rendering;
using TestSupport::LogCapture;
using TestSupport::ScopedAllocator;

namespace
{
    const std::string DATA_FOLDER = SOURCE_ROOT "/tests/data/dds";

    // The header words a case sets; the rest of the 128 (or 148) bytes stay 0.
    struct Header
    {
        uint width = 64;
        uint height = 64;
        // A depth of 0 is expected back from the loader as 1.
        uint depth = 0;
        uint mipCount = 0;
        // This and fourCC are written for plain headers; with `extended` set, MakeFile puts the
        // DX10 marker in their place.
        uint pixelFormatFlags = 0;
        uint fourCC = 0;
        uint redMask = 0;
        uint caps2 = 0;
        bool extended = false;
        uint dxgiFormat = 0;
        uint arraySize = 0;
        // MakeFile copies exactly four characters, so a replacement must have at least four.
        const char* magic = "DDS ";
    };

    constexpr uint FOURCC_FLAG = 4;
    // The codes are four characters stored low byte first: 0x30315844 lands in the file as 44 58
    // 31 30, which reads "DX10".
    constexpr uint DX10 = 0x30315844;
    constexpr uint DXT1 = 0x31545844;

    // Writes the low byte first whatever the host's byte order, as DDS files store their words.
    // The value 0x31545844 becomes 44 58 54 31. The caller must leave four bytes of room at the
    // offset.
    void PutWord(std::vector<uint8>& bytes, size_t offset, uint value)
    {
        for (int i = 0; i < 4; ++i)
            bytes[offset + i] = uint8(value >> (8 * i));
    }

    // The header followed by `dataSize` bytes counting up from 0 (mod 251).
    std::vector<uint8> MakeFile(const Header& header, size_t dataSize)
    {
        // The extension adds 20 bytes between the plain header and the texels, so the data starts
        // at 148 instead of 128.
        const size_t headerSize = header.extended ? 148 : 128;
        std::vector<uint8> bytes(headerSize + dataSize, 0);
        std::memcpy(bytes.data(), header.magic, 4);
        // The DDS header states its own size, 124, which leaves out the four bytes of the magic.
        PutWord(bytes, 4, 124);
        PutWord(bytes, 12, header.height);
        PutWord(bytes, 16, header.width);
        PutWord(bytes, 24, header.depth);
        PutWord(bytes, 28, header.mipCount);
        PutWord(bytes, 80, header.extended ? FOURCC_FLAG : header.pixelFormatFlags);
        PutWord(bytes, 84, header.extended ? DX10 : header.fourCC);
        PutWord(bytes, 92, header.redMask);
        PutWord(bytes, 112, header.caps2);
        if (header.extended)
        {
            PutWord(bytes, 128, header.dxgiFormat);
            PutWord(bytes, 140, header.arraySize);
        }
        // A period of 251 does not divide any power of two, so data shifted by a round distance
        // shows up in a comparison: byte 256 holds 5, not 0.
        for (size_t i = 0; i < dataSize; ++i)
            bytes[headerSize + i] = uint8(i % 251);
        return bytes;
    }

    // A file that cannot be opened gives an empty vector rather than an error, so callers that
    // expect a refusal need their own check that something was read.
    std::vector<uint8> ReadFile(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        return std::vector<uint8>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // Parses from a heap copy of exactly the given bytes, so that the sanitizers see any read
    // past the end.
    ErrorCode Parse(DDSLoader& loader, const std::vector<uint8>& bytes, size_t length)
    {
        std::unique_ptr<uint8[]> copy(new uint8[length]);
        std::memcpy(copy.get(), bytes.data(), length);
        // SDL makes no memory stream of 0 bytes; an empty file stands in for one.
        const std::string emptyFile = testing::TempDir() + "empty.dds";
        // The temporary stream creates or empties the file and closes it at once, before SDL opens
        // it for reading.
        if (length == 0)
            std::ofstream(emptyFile, std::ios::binary | std::ios::trunc);
        // A memory stream reads the copy in place and does not own it, so it has to be closed
        // before `copy` goes out of scope.
        SDL_RWops* stream = length != 0 ? SDL_RWFromConstMem(copy.get(), int(length))
                                        : SDL_RWFromFile(emptyFile.c_str(), "rb");
        if (!stream)
        {
            ADD_FAILURE() << "no stream: " << SDL_GetError();
            // Differs from the codes the tests expect, so a missing stream cannot pass for a
            // refused file.
            return ERROR_CODE_FATAL_ERROR;
        }
        const ErrorCode code = loader.parse(stream);
        SDL_RWclose(stream);
        return code;
    }

    ErrorCode Parse(DDSLoader& loader, const std::vector<uint8>& bytes)
    {
        return Parse(loader, bytes, bytes.size());
    }

    // Makes the loader's base folder the given one for the test's duration.
    struct ScopedBaseDirectory
    {
        // Member initialisers run before the constructor body, so this takes a copy of the old
        // folder before the body overwrites the buffer.
        std::string saved = OS::GetPaths().baseDirectory;
        explicit ScopedBaseDirectory(const std::string& folder)
        {
            std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", folder.c_str());
        }
        ~ScopedBaseDirectory() { std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", saved.c_str()); }
    };

    // Sets just the format code; how many channels there are follows from the data size given to
    // MakeFile. The same header with 4 bytes per texel is expected to load as RG16F.
    Header Rgba16F(uint width, uint height)
    {
        Header header;
        header.width = width;
        header.height = height;
        header.pixelFormatFlags = FOURCC_FLAG;
        header.fourCC = 113;
        return header;
    }

    // Here too the mask says no more than that red comes first in 8-bit channels. With 8 x 4
    // texels, 32 bytes of data make R8 and 128 make RGBA8.
    Header Rgba8(uint width, uint height)
    {
        Header header;
        header.width = width;
        header.height = height;
        header.redMask = 0xFF;
        return header;
    }

    Header Extended(uint dxgiFormat, uint arraySize)
    {
        Header header;
        header.extended = true;
        header.dxgiFormat = dxgiFormat;
        header.arraySize = arraySize;
        return header;
    }

    // Changes a copy of the header, so a case can state its one difference inline. The plain
    // function pointer accepts lambdas that capture nothing.
    Header With(Header header, void (*change)(Header&))
    {
        change(header);
        return header;
    }
} // namespace

TEST(DDSLoader, DecidesTheFormatFromTheHeaderAndTheDataSize)
{
    struct Case
    {
        const char* name;
        Header header;
        size_t dataSize;
        TexelFormat format;
        uint faceCount;
    };
    // The expected format is the data size divided by width x height x depth x faces, then matched
    // to a channel count. For code 113 at 64 x 64, 32768 / 4096 gives 8 bytes, four 16-bit
    // channels. For the leftover case, 159 / 32 gives 4 with 31 bytes over, still RGBA8. The cube
    // has 8 x 8 x 6 = 384 texels, and 1536 / 384 gives 4 again.
    const Case cases[] = {
        {"code 113 with 8 bytes per texel", Rgba16F(64, 64), 32768, TEXEL_FORMAT_RGBA16F, 1},
        {"code 113 with 4 bytes per texel", Rgba16F(64, 64), 16384, TEXEL_FORMAT_RG16F, 1},
        {"code 113 with 2 bytes per texel", Rgba16F(64, 64), 8192, TEXEL_FORMAT_R16F, 1},
        {"code 113 with 6 bytes per texel", Rgba16F(4, 4), 96, TEXEL_FORMAT_RGB16F, 1},
        {"red mask 0xFF, 24-bit texels", Rgba8(64, 64), 64 * 64 * 3, TEXEL_FORMAT_RGB8, 1},
        {"red mask 0xFF, 32-bit texels", Rgba8(8, 4), 128, TEXEL_FORMAT_RGBA8, 1},
        {"red mask 0xFF, 8-bit texels", Rgba8(8, 4), 32, TEXEL_FORMAT_R8, 1},
        {"red mask 0xFF, 16-bit texels", Rgba8(8, 4), 64, TEXEL_FORMAT_RG8, 1},
        {"leftover bytes below one texel row are ignored", Rgba8(8, 4), 128 + 31, TEXEL_FORMAT_RGBA8, 1},
        {"cube map of six RGBA8 faces", With(Rgba8(8, 8), [](Header& h) { h.caps2 = 0xFE00; }), 6 * 8 * 8 * 4,
         TEXEL_FORMAT_RGBA8, 6},
        {"cube flags without all faces are one face", With(Rgba8(8, 8), [](Header& h) { h.caps2 = 0x0200; }),
         8 * 8 * 4, TEXEL_FORMAT_RGBA8, 1},
        {"extended header, DXGI 28, array 1", With(Extended(28, 1), [](Header& h) { h.width = h.height = 4; }), 64,
         TEXEL_FORMAT_RGBA8, 1},
        {"extended header, DXGI 10, array 0 counts as 1",
         With(Extended(10, 0), [](Header& h) { h.width = h.height = 4; }), 128, TEXEL_FORMAT_RGBA16F, 1},
        {"extended header, array of 3", With(Extended(28, 3), [](Header& h) { h.width = h.height = 2; }), 48,
         TEXEL_FORMAT_RGBA8, 3},
        {"depth multiplies the texels", With(Rgba8(4, 4), [](Header& h) { h.depth = 2; }), 128, TEXEL_FORMAT_RGBA8,
         1},
    };
    for (const Case& c : cases)
    {
        const std::vector<uint8> file = MakeFile(c.header, c.dataSize);
        DDSLoader loader;
        ASSERT_EQ(Parse(loader, file), 0u) << c.name;
        const DDSLoader::Info info = loader.getInfo();
        EXPECT_EQ(info.m_texelFormat, c.format) << c.name;
        EXPECT_EQ(info.m_faceCount, c.faceCount) << c.name;
        EXPECT_EQ(info.m_width, c.header.width) << c.name;
        EXPECT_EQ(info.m_height, c.header.height) << c.name;
        EXPECT_EQ(info.m_depth, c.header.depth == 0 ? 1u : c.header.depth) << c.name;
        // These headers state a mip count of 0, which must come back as one level.
        EXPECT_EQ(info.m_mipCount, 1u) << c.name;
        // Every byte after the header, in order.
        const size_t headerSize = c.header.extended ? 148 : 128;
        // The size covers everything after the header, leftover bytes included: 159 in the
        // leftover case, not 128.
        ASSERT_EQ(loader.getPixelDataSize(), c.dataSize) << c.name;
        EXPECT_EQ(std::memcmp(loader.getPixelData(), file.data() + headerSize, c.dataSize), 0) << c.name;
    }
}

TEST(DDSLoader, RejectsWhatItCannotRead)
{
    struct Case
    {
        const char* name;
        Header header;
        size_t dataSize;
        // 0: the whole file; otherwise the file is cut to this many bytes.
        size_t cutTo;
        const char* message;
    };
    const char* PARSE = "Could not parse the DDS content";
    const char* NO_TEXELS = "The DDS image has no texels";
    // Several refusals come from the division that finds the channels. The 64 x 64 mip chain holds
    // 43688 bytes, and 43688 / 4096 gives 10 whole bytes, five 16-bit channels. In the same way 20
    // bytes over 4 texels make five channels, and 63 bytes over 64 texels make none. The last case
    // has 65536 x 65536 texels, which is 0 in 32 bits, so the product needs a wider type to be
    // told apart from an image without texels.
    const Case cases[] = {
        {"magic other than \"DDS \"", With(Rgba8(4, 4), [](Header& h) { h.magic = "DDS!"; }), 64, 0, PARSE},
        {"four-character code DXT1", With(Rgba8(4, 4), [](Header& h) {
             h.pixelFormatFlags = FOURCC_FLAG;
             h.fourCC = DXT1;
         }),
         8, 0, PARSE},
        {"DXGI format 2", With(Extended(2, 1), [](Header& h) { h.width = h.height = 4; }), 256, 0, PARSE},
        {"red mask 0x00FF0000 (BGRA)", With(Rgba8(4, 4), [](Header& h) { h.redMask = 0xFF0000; }), 64, 0, PARSE},
        {"RGBA16F with its full mip chain (5 channels)", Rgba16F(64, 64), 8 * 5461, 0, PARSE},
        {"more than four channels", Rgba8(2, 2), 20, 0, PARSE},
        {"less than one channel", Rgba8(8, 8), 63, 0, PARSE},
        {"header only", Rgba8(4, 4), 0, 0, PARSE},
        {"shorter than its header", Rgba8(4, 4), 64, 100, PARSE},
        {"extended header cut at 140 bytes", Extended(28, 1), 64, 140, PARSE},
        {"extended header of exactly 148 bytes", Extended(28, 1), 0, 0, PARSE},
        {"only the magic", Rgba8(4, 4), 64, 4, PARSE},
        {"empty file", Rgba8(4, 4), 64, 0xFFFF, PARSE},
        {"zero width", Rgba8(0, 4), 64, 0, NO_TEXELS},
        {"zero height", Rgba8(4, 0), 64, 0, NO_TEXELS},
        {"dimensions whose product passes 64 bits", With(Extended(28, 0xFFFFFFFF), [](Header& h) {
             h.width = h.height = h.depth = 0xFFFFFFFF;
         }),
         64, 0, PARSE},
        {"dimensions whose 32-bit product wraps to a small count", With(Rgba8(65536, 65536), [](Header& h) {
             h.depth = 1;
         }),
         64, 0, PARSE},
    };
    for (const Case& c : cases)
    {
        std::vector<uint8> file = MakeFile(c.header, c.dataSize);
        // As 0 already means the whole file, 0xFFFF stands for cutting it to nothing; no case is
        // long enough to need it as a real length.
        const size_t length = c.cutTo == 0xFFFF ? 0 : c.cutTo != 0 ? c.cutTo : file.size();
        LogCapture log;
        DDSLoader loader;
        EXPECT_EQ(Parse(loader, file, length), ERROR_CODE_INVALID_DATA) << c.name;
        // Exactly one report: a failure must be logged, but not repeated by each layer it passes
        // through.
        EXPECT_EQ(log.count(c.message), 1u) << c.name;
        EXPECT_EQ(loader.getPixelData(), nullptr) << c.name;
        // A loader without an image reports the count value as its format, which is no real format
        // and must not be used as an index into the format table.
        EXPECT_EQ(loader.getInfo().m_texelFormat, TEXEL_FORMAT_COUNT) << c.name;
    }
}

TEST(DDSLoader, KeepsThePreviousImageUntilALoadSucceeds)
{
    DDSLoader loader;
    ASSERT_EQ(Parse(loader, MakeFile(Rgba8(8, 4), 128)), 0u);
    // The address serves as the identity of the first image: if it is unchanged after a failed
    // load, the block was neither freed nor replaced.
    const void* first = loader.getPixelData();

    // A red mask of 1 matches no accepted layout. The header says 2 x 2, so a loader that stored
    // its description before validating would show a width of 2 below.
    EXPECT_EQ(Parse(loader, MakeFile(With(Rgba8(2, 2), [](Header& h) { h.redMask = 1; }), 16)), 4u);
    EXPECT_EQ(loader.getPixelData(), first);
    EXPECT_EQ(loader.getInfo().m_width, 8u);
    EXPECT_EQ(loader.getInfo().m_texelFormat, TEXEL_FORMAT_RGBA8);

    {
        LogCapture log;
        // With this allocator in force the load runs out of memory although the file itself is
        // valid. The inner scope ends it before the successful load further down, which has to
        // allocate.
        ScopedAllocator failing(0);
        EXPECT_EQ(Parse(loader, MakeFile(Rgba8(2, 2), 16)), ERROR_CODE_OUT_OF_MEMORY);
        EXPECT_EQ(log.count("Could not load the DDS content"), 1u);
    }
    EXPECT_EQ(loader.getPixelData(), first);

    ASSERT_EQ(Parse(loader, MakeFile(Rgba16F(2, 2), 32)), 0u);
    EXPECT_EQ(loader.getInfo().m_width, 2u);
    EXPECT_EQ(loader.getInfo().m_texelFormat, TEXEL_FORMAT_RGBA16F);

    // Once taken, the block is the caller's.
    void* taken = loader.releasePixelData();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(loader.getPixelData(), nullptr);
    Memory::Free(taken);

    // A null stream is a caller's mistake and gets its own code, distinct from that of bad file
    // content.
    EXPECT_EQ(loader.parse(nullptr), ERROR_CODE_INVALID_ARGUMENT);
}

TEST(DDSLoader, FindsTheFileInTheBaseFolderOrReportsWhyNot)
{
    // Names given to loadDDSFile are looked up under this folder, so the test needs no absolute
    // path.
    const ScopedBaseDirectory base(DATA_FOLDER);
    DDSLoader loader;
    EXPECT_EQ(loader.loadDDSFile("rgba8.dds"), 0u);
    EXPECT_EQ(loader.getInfo().m_texelFormat, TEXEL_FORMAT_RGBA8);

    // Capturing starts after the successful load, so the count covers just the failures.
    LogCapture log;
    EXPECT_EQ(loader.loadDDSFile("missing.dds"), ERROR_CODE_FILE_NOT_FOUND);
    EXPECT_EQ(log.count("Unable to locate file `missing.dds'"), 1u);
    // A null name must be answered like a missing file instead of being dereferenced.
    EXPECT_EQ(loader.loadDDSFile(nullptr), ERROR_CODE_FILE_NOT_FOUND);
}

// A folder, FIFO or device named like a DDS file is refused at once with code 8.
TEST(DDSLoader, RefusesAFileOfAnotherKindAtOnce)
{
    // mkdtemp writes the unique name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/sarnu-dds-XXXXXX";
    const std::filesystem::path folder = mkdtemp(pattern);
    const ScopedBaseDirectory base(folder.string());
    for (const auto& c : TestSupport::SPECIAL_FILE_CASES)
    {
        const std::filesystem::path path = folder / "special.dds";
        TestSupport::MakeSpecialFile(c.kind, path);
        DDSLoader loader;
        LogCapture log;
        ErrorCode code = ERROR_CODE_NONE;
        // Opening a FIFO for reading normally blocks until a writer appears. The load therefore
        // runs inside a helper that reports such a wait, and the kind of file has to be found out
        // without one.
        EXPECT_FALSE(TestSupport::WaitsOnFifo(path, [&] { code = loader.loadDDSFile("special.dds"); })) << c.name;
        EXPECT_EQ(code, ERROR_CODE_CANNOT_ACQUIRE) << c.name;
        // Two messages are due: this one gives the reason, and the next tells that the open failed
        // as a result.
        EXPECT_EQ(log.count("Unable to read `" + path.string() + "': not a regular file"), 1u) << c.name;
        EXPECT_EQ(log.count("Unable to open file stream for `" + path.string() + "'"), 1u) << c.name;
        EXPECT_EQ(loader.getPixelData(), nullptr) << c.name;
    }
    std::filesystem::remove_all(folder);
}

// Files made by NVIDIA Texture Tools (see tests/data/dds/README.md): block-compressed, BGRA,
// mip chains and cube maps are not formats this reader takes.
TEST(DDSLoader, RejectsTheBlockCompressedAndBgraFilesOfNvcompress)
{
    const char* files[] = {"bc1-mips.dds", "bc3-mips.dds", "bgra.dds", "bgra-mips.dds", "cube-bgra.dds",
                           "cube-bc1.dds"};
    for (const char* name : files)
    {
        const std::vector<uint8> file = ReadFile(DATA_FOLDER + "/" + name);
        // An absent file reads as empty and would be refused with the same code, so this makes
        // sure that there is content behind a header.
        ASSERT_GT(file.size(), 128u) << name;
        LogCapture log;
        DDSLoader loader;
        EXPECT_EQ(Parse(loader, file), ERROR_CODE_INVALID_DATA) << name;
        EXPECT_EQ(log.count("Could not parse the DDS content"), 1u) << name;
    }
}

TEST(DDSLoader, ReadsTheSameTexelsAsNvdecompress)
{
    const std::vector<uint8> file = ReadFile(DATA_FOLDER + "/rgba8.dds");
    const std::vector<uint8> reference = ReadFile(DATA_FOLDER + "/rgba8.nvdecompress.tga");
    int width = 0, height = 0, channels = 0;
    stbi_uc* expected =
        stbi_load_from_memory(reference.data(), int(reference.size()), &width, &height, &channels, 4);
    ASSERT_NE(expected, nullptr);

    DDSLoader loader;
    ASSERT_EQ(Parse(loader, file), 0u);
    const DDSLoader::Info info = loader.getInfo();
    EXPECT_EQ(info.m_width, uint(width));
    EXPECT_EQ(info.m_height, uint(height));
    EXPECT_EQ(info.m_texelFormat, TEXEL_FORMAT_RGBA8);
    // Widening the first factor makes the whole product 64-bit.
    ASSERT_EQ(loader.getPixelDataSize(), uint64(width) * height * 4);
    const uint8* texels = static_cast<const uint8*>(loader.getPixelData());
    // Comparing one byte at a time costs little here and names the texel and channel that differ,
    // which memcmp could not.
    for (int i = 0; i < width * height * 4; ++i)
        ASSERT_EQ(texels[i], expected[i]) << "byte " << i << " (texel " << i / 4 << ", channel " << i % 4 << ")";
    stbi_image_free(expected);
}

TEST(DDSLoader, ReadsTheSixFacesOfACubeOneAfterAnother)
{
    DDSLoader loader;
    ASSERT_EQ(Parse(loader, ReadFile(DATA_FOLDER + "/rgba8-cube.dds")), 0u);
    const DDSLoader::Info info = loader.getInfo();
    EXPECT_EQ(info.m_faceCount, 6u);
    EXPECT_EQ(info.m_texelFormat, TEXEL_FORMAT_RGBA8);
    ASSERT_EQ(loader.getPixelDataSize(), 6u * 8 * 8 * 4);
    const uint8* texels = static_cast<const uint8*>(loader.getPixelData());
    // The script paints face f's texel (x, y) as (40 f, 30 x, 30 y, 255).
    for (uint face = 0; face < 6; ++face)
        for (uint y = 0; y < 8; ++y)
            for (uint x = 0; x < 8; ++x)
            {
                // Faces follow one another, each stored row by row. Face 1 at x = 3, y = 2 is
                // texel (1 x 8 + 2) x 8 + 3 = 83, so byte 332, and its expected colour is (40, 90,
                // 60, 255).
                const uint8* texel = texels + ((face * 8 + y) * 8 + x) * 4;
                const uint8 expected[4] = {uint8(face * 40), uint8(x * 30), uint8(y * 30), 255};
                ASSERT_EQ(std::memcmp(texel, expected, 4), 0) << "face " << face << " texel " << x << "," << y;
            }
}

// Every truncated copy of every real file is refused, or read within what it holds.
TEST(DDSLoader, TruncatedCopiesOfRealFilesNeverReadPastTheirEnd)
{
    const char* files[] = {"bc1-mips.dds", "bc3-mips.dds", "bgra.dds",     "bgra-mips.dds",
                           "cube-bgra.dds", "cube-bc1.dds", "rgba8.dds", "rgba8-cube.dds"};
    // Captures the messages of the many refusals below, which would otherwise flood the output.
    LogCapture quiet;
    for (const char* name : files)
    {
        const std::vector<uint8> file = ReadFile(DATA_FOLDER + "/" + name);
        // Starts at 0 and stops one short of the full size, so each copy is truly truncated; Parse
        // gives each its own heap block of that length.
        for (size_t length = 0; length < file.size(); ++length)
        {
            DDSLoader loader;
            const ErrorCode code = Parse(loader, file, length);
            if (code != 0)
            {
                EXPECT_EQ(code, ERROR_CODE_INVALID_DATA) << name << " cut to " << length;
                continue;
            }
            // Only the uncompressed files survive a cut, narrowed to the channels that the
            // remaining bytes hold.
            const DDSLoader::Info info = loader.getInfo();
            const TextureFormat& format = TextureFormat::s_textureFormats[info.m_texelFormat];
            // The whole remainder is kept even where it is no multiple of the texel size. The 128
            // holds because these files have the plain header.
            EXPECT_EQ(loader.getPixelDataSize(), length - 128) << name << " cut to " << length;
            // The described image must fit in what was read. The cube has 384 texels; cut to 1000
            // bytes of data it has 2 whole bytes for each, and 768 is within 1000.
            EXPECT_LE(uint64(info.m_width) * info.m_height * info.m_depth * info.m_faceCount * format.m_bitsPerTexel / 8,
                      loader.getPixelDataSize())
                << name << " cut to " << length;
        }
    }
}

TEST(DDSLoader, ReadsTheBlocksOfNvcompressOnRequest)
{
    const struct
    {
        const char* file;
        TexelFormat format;
        // The mip counts run down to 1 x 1. A 16 x 8 image halves through 8 x 4, 4 x 2 and 2 x 1
        // to 1 x 1, five levels, the shorter side staying at 1 once it gets there.
        uint width, height, faceCount, mipCount;
    } cases[] = {
        {"bc1-mips.dds", TEXEL_FORMAT_DXT1, 16, 8, 1, 5},
        {"bc3-mips.dds", TEXEL_FORMAT_DXT5, 16, 8, 1, 5},
        {"cube-bc1.dds", TEXEL_FORMAT_DXT1, 8, 8, 6, 4},
        {"bc1-512-mips.dds", TEXEL_FORMAT_DXT1, 512, 512, 1, 10},
        {"bc3-512-mips.dds", TEXEL_FORMAT_DXT5, 512, 512, 1, 10},
    };
    for (const auto& c : cases)
    {
        const std::vector<uint8> file = ReadFile(DATA_FOLDER + "/" + c.file);
        EXPECT_TRUE(DDSLoader::IsBlockCompressed(file.data(), file.size())) << c.file;
        // The stream reads the vector's memory directly, so `file` must outlive it.
        SDL_RWops* stream = SDL_RWFromConstMem(file.data(), int(file.size()));
        DDSLoader loader;
        // Blocks need this separate call: parse refuses such files, so a caller that cannot use
        // compressed data does not receive it unasked.
        ASSERT_EQ(loader.parseBlockCompressed(stream), 0u) << c.file;
        SDL_RWclose(stream);
        const DDSLoader::Info info = loader.getInfo();
        EXPECT_EQ(info.m_texelFormat, c.format) << c.file;
        EXPECT_EQ(info.m_width, c.width) << c.file;
        EXPECT_EQ(info.m_height, c.height) << c.file;
        EXPECT_EQ(info.m_faceCount, c.faceCount) << c.file;
        EXPECT_EQ(info.m_mipCount, c.mipCount) << c.file;
        // The whole chain of every face, and nothing after it: nvcompress writes no padding.
        uint64 chain = 0;
        for (uint level = 0; level < c.mipCount; ++level)
            chain += DDSLoader::GetBlockLevelSize(c.width, c.height, level, c.format);
        EXPECT_EQ(loader.getPixelDataSize(), chain * c.faceCount) << c.file;
        // Blocks are handed over exactly as stored, neither decoded nor reordered.
        EXPECT_EQ(std::memcmp(loader.getPixelData(), file.data() + 128, file.size() - 128), 0) << c.file;
    }
}

TEST(DDSLoader, BlockLevelsRoundUpToWholeBlocks)
{
    const struct
    {
        uint width, height, level;
        TexelFormat format;
        uint64 bytes;
    } cases[] = {
        {512, 512, 0, TEXEL_FORMAT_DXT1, 128 * 128 * 8}, {512, 512, 9, TEXEL_FORMAT_DXT1, 8},
        {16, 8, 2, TEXEL_FORMAT_DXT5, 16},              {16, 8, 1, TEXEL_FORMAT_DXT5, 2 * 16},
        {5, 5, 0, TEXEL_FORMAT_DXT1, 4 * 8},             {1, 1, 40, TEXEL_FORMAT_DXT5, 16},
        // Past 64 bits the size saturates rather than wrapping to a small number.
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0, TEXEL_FORMAT_DXT5, UINT64_MAX},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0, TEXEL_FORMAT_DXT1, uint64(0x40000000) * 0x40000000 * 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DDSLoader::GetBlockLevelSize(c.width, c.height, c.level, c.format), c.bytes)
            << c.width << " x " << c.height << " level " << c.level;
}

TEST(DDSLoader, RefusesBlocksItCannotTake)
{
    constexpr uint DXT3 = 0x33545844;
    constexpr uint DXT5 = 0x35545844;
    const auto blocks = [](uint fourCC, uint width, uint height) {
        Header header;
        header.width = width;
        header.height = height;
        header.pixelFormatFlags = FOURCC_FLAG;
        header.fourCC = fourCC;
        return header;
    };
    struct Case
    {
        const char* name;
        Header header;
        size_t dataSize;
        const char* message;
    };
    const char* PARSE = "Could not parse the DDS content";
    // The sizes are chosen to miss by little. An 8 x 8 DXT1 chain of four levels needs 32 + 8 + 8
    // + 8 = 56 bytes and gets 48. Five levels are refused despite ample data, because 8 halves to
    // 1 in four. Six 4 x 4 faces need 48 bytes and get 8. In the array case one element takes 2^29
    // x 2^29 blocks of 8 bytes, 2^61 in all, which still fits; multiplying by the element count is
    // what overflows.
    const Case cases[] = {
        {"DXT3 blocks", blocks(DXT3, 4, 4), 16, PARSE},
        {"uncompressed RGBA8", Rgba8(4, 4), 64, PARSE},
        {"extended header with BC2", With(Extended(74, 1), [](Header& h) { h.width = h.height = 4; }), 16, PARSE},
        {"one block short of level 0", blocks(DXT5, 8, 8), 3 * 16, PARSE},
        {"a level short of the stated chain", With(blocks(DXT1, 8, 8), [](Header& h) { h.mipCount = 4; }),
         4 * 8 + 8 + 8, PARSE},
        {"more levels than the sides halve into", With(blocks(DXT1, 8, 8), [](Header& h) { h.mipCount = 5; }), 256,
         PARSE},
        {"six faces of which one is there", With(blocks(DXT1, 4, 4), [](Header& h) { h.caps2 = 0xFE00; }), 8, PARSE},
        {"a volume", With(blocks(DXT1, 4, 4), [](Header& h) { h.depth = 2; }), 16, PARSE},
        {"header only", blocks(DXT1, 4, 4), 0, PARSE},
        {"zero width", blocks(DXT1, 0, 4), 8, "The DDS image has no texels"},
        {"an array past 64 bits of bytes",
         With(Extended(71, 0xFFFFFFFF), [](Header& h) { h.width = h.height = 0x80000000u; }), 64, PARSE},
        // 2^30 x 2^30 blocks of 16 bytes: the level's size wraps to exactly 0 in 64 bits.
        {"a level of exactly 2^64 bytes", blocks(DXT5, 0xFFFFFFFFu, 0xFFFFFFFFu), 64, PARSE},
    };
    for (const Case& c : cases)
    {
        const std::vector<uint8> file = MakeFile(c.header, c.dataSize);
        SDL_RWops* stream = SDL_RWFromConstMem(file.data(), int(file.size()));
        LogCapture log;
        DDSLoader loader;
        // The loader is fresh for each case, so the null pixel pointer checked below shows that a
        // refusal stores nothing.
        EXPECT_EQ(loader.parseBlockCompressed(stream), ERROR_CODE_INVALID_DATA) << c.name;
        SDL_RWclose(stream);
        EXPECT_EQ(log.count(c.message), 1u) << c.name;
        EXPECT_EQ(loader.getPixelData(), nullptr) << c.name;
    }
    DDSLoader loader;
    EXPECT_EQ(loader.parseBlockCompressed(nullptr), ERROR_CODE_INVALID_ARGUMENT);
}

// Every truncated copy of a file of blocks is refused until it holds its whole chain.
TEST(DDSLoader, TruncatedBlockFilesAreRefusedUntilTheirChainIsWhole)
{
    LogCapture quiet;
    for (const char* name : {"bc1-mips.dds", "bc3-mips.dds", "cube-bc1.dds"})
    {
        const std::vector<uint8> file = ReadFile(DATA_FOLDER + "/" + name);
        // Begins at 1 because SDL makes no memory stream of 0 bytes, and includes the full size as
        // the one length that must succeed. The files carry no padding, so losing a single byte
        // already breaks the chain.
        for (size_t length = 1; length <= file.size(); ++length)
        {
            // A heap block of exactly this length lets a sanitizer catch a read even one byte past
            // the cut.
            std::unique_ptr<uint8[]> copy(new uint8[length]);
            std::memcpy(copy.get(), file.data(), length);
            SDL_RWops* stream = SDL_RWFromConstMem(copy.get(), int(length));
            DDSLoader loader;
            const ErrorCode code = loader.parseBlockCompressed(stream);
            SDL_RWclose(stream);
            EXPECT_EQ(code, length == file.size() ? ERROR_CODE_NONE : ERROR_CODE_INVALID_DATA)
                << name << " cut to " << length;
        }
    }
}
