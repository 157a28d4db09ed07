/*
 * Exercises the texture cache on a real GL context: loans and returns, clearing, ageing out of
 * idle textures, refused creations, and the reference-counted scratch handles built on top.
 * Textures of one description share a ring; a loan takes a free one from it or makes a new one,
 * and a return makes it free again. Tests follow this by comparing pointers for the object and GL
 * names for the storage behind it. The cache is one static state, so the fixture creates it before
 * a test and destroys it after, and the order of returns inside a test decides what the next loan
 * gives.
 */
#include "GpuTestContext.h"
#include "Rendering/Buffer.h"
#include "Rendering/RenderingTestSupport.h"
#include "Rendering/TextureCache.h"

#include "../ContainerTestSupport.h"

#include <GL/glew.h>

#include <functional>
#include <string>

using namespace Rendering;
using TestSupport::LogCapture;
using TestSupport::TextureLevelParameter;

namespace
{
    // Gives each test a cache of its own, so rings and loans from one test can't change the
    // pointers another compares. Tests may end with textures still lent, since TearDown destroys
    // the cache regardless.
    class TextureCacheTest : public GpuTest
    {
    protected:
        void SetUp() override
        {
            GpuTest::SetUp();
            ASSERT_EQ(TextureCache::Create(), 0u);
        }

        void TearDown() override { TextureCache::Destroy(); }

        // The next 2D texture of the probe description; given back at once.
        static Texture2D* Probe()
        {
            // Callers compare the pointer with a texture they know: equal means that one was free
            // and next in line, different means it was still lent. The description has to stay
            // that of the scratch handles tested below, or the comparison would look in another
            // ring.
            Texture2D* texture = TextureCache::Dispense<Texture2D>(8, 8, TEXEL_FORMAT_RGBA8, 1);
            EXPECT_NE(texture, nullptr);
            // EXPECT_NE does not stop the function, so the null check keeps a failed loan from
            // being dereferenced.
            EXPECT_TRUE(texture && TextureCache::Release(*texture));
            return texture;
        }
    };
} // namespace

TEST_F(TextureCacheTest, RingsLendFreeTexturesMostRecentlyReturnedFirst)
{
    Texture2D* first = TextureCache::Dispense<Texture2D>(16, 8, TEXEL_FORMAT_RGBA16F, 2);
    Texture2D* second = TextureCache::Dispense<Texture2D>(16, 8, TEXEL_FORMAT_RGBA16F, 2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_NE(first->getTexture(), second->getTexture());
    for (Texture2D* texture : {first, second})
    {
        // The size and format are asked of level 0 of the GL texture, so a cache that made the
        // wrong storage is caught even if the object reports the right description.
        EXPECT_EQ(TextureLevelParameter(texture->getTexture(), 0, GL_TEXTURE_WIDTH), 16);
        EXPECT_EQ(TextureLevelParameter(texture->getTexture(), 0, GL_TEXTURE_HEIGHT), 8);
        EXPECT_EQ(TextureLevelParameter(texture->getTexture(), 0, GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA16F);
        EXPECT_EQ(texture->getMipCount(), 2u);
    }

    // Each round starts with both textures lent and ends with both lent again, so the rounds can
    // follow one another. In the first, first goes back before second, so the loans give second
    // and then first; the next round swaps the order.
    const struct
    {
        const char* name;
        Texture2D* returnFirst;
        Texture2D* returnLast;
    } cases[] = {
        {"second returned last", first, second},
        {"first returned last", second, first},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Taken before the return, so that the check after the loans can tell a reused texture
        // from the same object created again.
        const GLuint lastName = c.returnLast->getTexture();
        EXPECT_TRUE(TextureCache::Release(*c.returnFirst));
        EXPECT_TRUE(TextureCache::Release(*c.returnLast));
        EXPECT_EQ(TextureCache::Dispense<Texture2D>(16, 8, TEXEL_FORMAT_RGBA16F, 2), c.returnLast);
        EXPECT_EQ(TextureCache::Dispense<Texture2D>(16, 8, TEXEL_FORMAT_RGBA16F, 2), c.returnFirst);
        // Both were reused: no texture was made again.
        EXPECT_EQ(c.returnLast->getTexture(), lastName);
    }
    // A third loan of the same description is a new texture.
    Texture2D* third = TextureCache::Dispense<Texture2D>(16, 8, TEXEL_FORMAT_RGBA16F, 2);
    // Both earlier textures are still lent from the last round, so the ring has nothing free to
    // give.
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
}

TEST_F(TextureCacheTest, DescriptionsKeepTheirOwnRings)
{
    // Asking for 0 mips gives a texture of 1 mip, and the cache has to file it under that count
    // for the next request to find it.
    Texture2D* lent = TextureCache::Dispense<Texture2D>(8, 8, TEXEL_FORMAT_RGBA8, 0);
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(lent->getMipCount(), 1u);
    ASSERT_TRUE(TextureCache::Release(*lent));
    // Mip count 0 and 1 describe the same texture.
    EXPECT_EQ(TextureCache::Dispense<Texture2D>(8, 8, TEXEL_FORMAT_RGBA8, 1), lent);
    ASSERT_TRUE(TextureCache::Release(*lent));

    // Each row differs from the free 8x8 RGBA8 texture in one field only. That texture is waiting
    // in its ring meanwhile, so a lookup that ignored the field would hand it out and fail the
    // pointer check.
    const struct
    {
        const char* name;
        uint width;
        uint height;
        TexelFormat format;
        uint mipCount;
    } others[] = {
        {"another width", 4, 8, TEXEL_FORMAT_RGBA8, 1},
        {"another height", 8, 4, TEXEL_FORMAT_RGBA8, 1},
        {"another format", 8, 8, TEXEL_FORMAT_R32F, 1},
        {"another mip count", 8, 8, TEXEL_FORMAT_RGBA8, 2},
    };
    for (const auto& c : others)
    {
        SCOPED_TRACE(c.name);
        Texture2D* other = TextureCache::Dispense<Texture2D>(c.width, c.height, c.format, c.mipCount);
        ASSERT_NE(other, nullptr);
        EXPECT_NE(other, lent);
        EXPECT_EQ(TextureLevelParameter(other->getTexture(), 0, GL_TEXTURE_WIDTH), GLint(c.width));
        EXPECT_EQ(TextureLevelParameter(other->getTexture(), 0, GL_TEXTURE_HEIGHT), GLint(c.height));
        EXPECT_EQ(other->getTexelFormat(), c.format);
        EXPECT_EQ(other->getMipCount(), c.mipCount);
        EXPECT_TRUE(TextureCache::Release(*other));
    }
}

namespace
{
    // The cache's description key, folded the way the cache folds it.
    uint64 DescriptionKey(uint width, uint height, uint depth, TexelFormat format, uint mipCount)
    {
        // The seed, the order of the fields and the combining step must follow the cache's. This
        // is a separate copy, so a change to the cache's folding has to be repeated here and may
        // need a new colliding pair below.
        uint64 key = 0x12345678;
        for (uint64 value : {uint64(width), uint64(height), uint64(depth), uint64(format), uint64(mipCount)})
            key = HashCombine(key, value);
        return key;
    }
} // namespace

// Two descriptions whose keys collide still get textures of their own size.
TEST_F(TextureCacheTest, CollidingKeysNeverShareARing)
{
    // Proves the premise first: without equal keys the rest would pass without testing a
    // collision. The depth is 1 for a 2D texture.
    ASSERT_EQ(DescriptionKey(960, 591, 1, TEXEL_FORMAT_RGB16F, 1), DescriptionKey(945, 551, 1, TEXEL_FORMAT_RGB16F, 1));
    Texture2D* first = TextureCache::Dispense<Texture2D>(960, 591, TEXEL_FORMAT_RGB16F, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(TextureCache::Release(*first));

    // The 960x591 texture is free under the same key now, so a cache that compared keys alone
    // would lend it here for 945x551.
    Texture2D* second = TextureCache::Dispense<Texture2D>(945, 551, TEXEL_FORMAT_RGB16F, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(TextureLevelParameter(second->getTexture(), 0, GL_TEXTURE_WIDTH), 945);
    EXPECT_EQ(TextureLevelParameter(second->getTexture(), 0, GL_TEXTURE_HEIGHT), 551);
    EXPECT_TRUE(TextureCache::Release(*second));

    // Each is given back to its own ring and lent again from there.
    EXPECT_EQ(TextureCache::Dispense<Texture2D>(960, 591, TEXEL_FORMAT_RGB16F, 1), first);
    EXPECT_EQ(TextureCache::Dispense<Texture2D>(945, 551, TEXEL_FORMAT_RGB16F, 1), second);
}

TEST_F(TextureCacheTest, ArraysAndVolumesHaveTheirFixedFormats)
{
    // Neither call names a format: the third argument is the number of layers or the depth, and
    // the formats checked below come from the kind of texture.
    Texture2DArray* layers = TextureCache::Dispense<Texture2DArray>(8, 4, 3);
    Texture3D* volume = TextureCache::Dispense<Texture3D>(4, 4, 5);
    ASSERT_NE(layers, nullptr);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(TextureLevelParameter(layers->getTexture(), 0, GL_TEXTURE_DEPTH), 3);
    EXPECT_EQ(TextureLevelParameter(layers->getTexture(), 0, GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA32F);
    EXPECT_EQ(TextureLevelParameter(volume->getTexture(), 0, GL_TEXTURE_DEPTH), 5);
    EXPECT_EQ(TextureLevelParameter(volume->getTexture(), 0, GL_TEXTURE_INTERNAL_FORMAT), GL_R32UI);
    EXPECT_TRUE(TextureCache::Release(*layers));
    EXPECT_TRUE(TextureCache::Release(*volume));
    // The same pointers coming back show that arrays and volumes are reused from their rings just
    // as 2D textures are.
    EXPECT_EQ(TextureCache::Dispense<Texture2DArray>(8, 4, 3), layers);
    EXPECT_EQ(TextureCache::Dispense<Texture3D>(4, 4, 5), volume);
}

TEST_F(TextureCacheTest, ClearDestroysFreeTexturesAndKeepsLentOnes)
{
    // The first two share a ring, so clearing has to pick the free one out from beside a lent one;
    // the volume covers a ring whose only texture is free.
    Texture2D* kept = TextureCache::Dispense<Texture2D>(8, 8, TEXEL_FORMAT_RGBA8, 1);
    Texture2D* freed = TextureCache::Dispense<Texture2D>(8, 8, TEXEL_FORMAT_RGBA8, 1);
    Texture3D* freedVolume = TextureCache::Dispense<Texture3D>(2, 2, 2);
    ASSERT_TRUE(kept && freed && freedVolume);
    // The names are copied while the textures exist. After Clear only the GL names of the freed
    // ones are looked at, not their objects.
    const GLuint keptName = kept->getTexture();
    const GLuint freedName = freed->getTexture();
    const GLuint freedVolumeName = freedVolume->getTexture();
    ASSERT_TRUE(TextureCache::Release(*freed));
    ASSERT_TRUE(TextureCache::Release(*freedVolume));

    ASSERT_EQ(TextureCache::Clear(), 0u);
    EXPECT_FALSE(glIsTexture(freedName));
    EXPECT_FALSE(glIsTexture(freedVolumeName));
    EXPECT_TRUE(glIsTexture(keptName));
    EXPECT_EQ(kept->getTexture(), keptName);
    EXPECT_EQ(TextureLevelParameter(keptName, 0, GL_TEXTURE_WIDTH), 8);

    // The lent texture is still the cache's: it goes back and is lent again.
    EXPECT_TRUE(TextureCache::Release(*kept));
    EXPECT_EQ(TextureCache::Dispense<Texture2D>(8, 8, TEXEL_FORMAT_RGBA8, 1), kept);
    EXPECT_EQ(kept->getTexture(), keptName);
    // Only the new volume's existence is checked, since a new object or GL name may happen to
    // equal a destroyed one.
    Texture3D* newVolume = TextureCache::Dispense<Texture3D>(2, 2, 2);
    ASSERT_NE(newVolume, nullptr);
    EXPECT_NE(newVolume->getTexture(), 0u);
    EXPECT_TRUE(glIsTexture(newVolume->getTexture()));
}

TEST_F(TextureCacheTest, EndTurnDestroysOnlyTexturesIdlePastTheLimit)
{
    // With a limit of 3, early sits through one turn before late is given back. Two more turns
    // bring them to 3 and 2 idle turns, and both stay. The next makes 4 and 3: early is past the
    // limit and goes, while late is exactly at it and stays.
    constexpr uint LIMIT = 3;
    // One ring holds, in its order: a texture given back early (idle past the limit), one given
    // back late (still within it) and one still lent.
    Texture2D* early = TextureCache::Dispense<Texture2D>(8, 8, TEXEL_FORMAT_RGBA8, 1);
    Texture2D* late = TextureCache::Dispense<Texture2D>(8, 8, TEXEL_FORMAT_RGBA8, 1);
    Texture2D* lent = TextureCache::Dispense<Texture2D>(8, 8, TEXEL_FORMAT_RGBA8, 1);
    ASSERT_TRUE(early && late && lent);
    const GLuint earlyName = early->getTexture();
    const GLuint lateName = late->getTexture();
    const GLuint lentName = lent->getTexture();
    ASSERT_TRUE(TextureCache::Release(*early));
    ASSERT_EQ(TextureCache::EndTurn(LIMIT), 0u);
    ASSERT_TRUE(TextureCache::Release(*late));
    // A texture here is 8 x 8 texels of 4 bytes, 256 bytes: two free ones make 512 and the lent
    // one 256.
    EXPECT_EQ(TextureCache::GetFreeBytes(), 2u * 8 * 8 * 4);
    EXPECT_EQ(TextureCache::GetLentBytes(), 8u * 8 * 4);

    // Turns within the limit keep everything.
    for (uint turn = 1; turn < LIMIT; ++turn)
        ASSERT_EQ(TextureCache::EndTurn(LIMIT), 0u);
    EXPECT_TRUE(glIsTexture(earlyName));
    ASSERT_EQ(TextureCache::EndTurn(LIMIT), 0u);
    EXPECT_FALSE(glIsTexture(earlyName));
    EXPECT_TRUE(glIsTexture(lateName));
    EXPECT_TRUE(glIsTexture(lentName));
    EXPECT_EQ(TextureCache::GetFreeBytes(), 8u * 8 * 4);

    // The ring still lends its free texture first and keeps the lent one.
    EXPECT_EQ(TextureCache::Dispense<Texture2D>(8, 8, TEXEL_FORMAT_RGBA8, 1), late);
    EXPECT_EQ(late->getTexture(), lateName);
    // The order matters: late goes back last, so it is the next loan, and the loop below expects
    // its name each time. The other texture stays idle in the ring through those 12 turns.
    EXPECT_TRUE(TextureCache::Release(*lent));
    EXPECT_TRUE(TextureCache::Release(*late));

    // A texture borrowed every turn never goes, however long the run.
    for (uint turn = 0; turn < 4 * LIMIT; ++turn)
    {
        Texture2D* texture = TextureCache::Dispense<Texture2D>(8, 8, TEXEL_FORMAT_RGBA8, 1);
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(texture->getTexture(), lateName);
        ASSERT_TRUE(TextureCache::Release(*texture));
        ASSERT_EQ(TextureCache::EndTurn(LIMIT), 0u);
    }
    // Once all go idle the ring is forgotten and a new borrow makes a new texture.
    for (uint turn = 0; turn <= LIMIT; ++turn)
        ASSERT_EQ(TextureCache::EndTurn(LIMIT), 0u);
    // No texture was made since these names were last in use, so GL can't have given them to a new
    // one and a false answer means destroyed.
    EXPECT_FALSE(glIsTexture(lateName));
    EXPECT_FALSE(glIsTexture(lentName));
    EXPECT_EQ(TextureCache::GetFreeBytes(), 0u);
    Texture2D* fresh = TextureCache::Dispense<Texture2D>(8, 8, TEXEL_FORMAT_RGBA8, 1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(glIsTexture(fresh->getTexture()));
    EXPECT_TRUE(TextureCache::Release(*fresh));
}

TEST_F(TextureCacheTest, ReleaseAnswersFalseForWhatItDidNotLend)
{
    // Has the very description of the lent texture below, so Release must recognise the texture
    // itself and not just find a ring that fits.
    Texture2D outsider;
    ASSERT_EQ(outsider.create(8, 8, TEXEL_FORMAT_RGBA8), 0u);
    Texture2D* lent = TextureCache::Dispense<Texture2D>(8, 8, TEXEL_FORMAT_RGBA8, 1);
    ASSERT_NE(lent, nullptr);
    Texture2D never;
    TextureCube cube;
    StorageBuffer<uint> buffer;
    ASSERT_EQ(buffer.create(4), 0u);

    const struct
    {
        const char* name;
        // Held as a reference to the common base, which lets one table pass 2D textures, a cube
        // and a buffer to the same Release.
        const TextureBase& texture;
    } cases[] = {
        {"a texture of a lent description", outsider},
        {"a texture never created", never},
        {"a cube of no ring", cube},
        {"a buffer", buffer},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(TextureCache::Release(c.texture)) << c.name;

    // The refused returns above must not have disturbed the real loan, which still goes back once.
    // After that the texture is free, so a second return is refused like a stranger's.
    EXPECT_TRUE(TextureCache::Release(*lent));
    EXPECT_FALSE(TextureCache::Release(*lent)) << "a texture given back twice";
}

// A creation that the driver refuses lends nothing, and the description can be asked again.
TEST_F(TextureCacheTest, RefusedCreationLendsNothing)
{
    // The limits are asked of the driver, so one more than them is too large on whatever machine
    // runs the test.
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    GLint max3D = 0;
    glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &max3D);
    // The second round asks for the same descriptions again: a failed first try that left an entry
    // behind could show up as a non-null loan.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        EXPECT_EQ(TextureCache::Dispense<Texture2D>(uint(maxSize) + 1, 4, TEXEL_FORMAT_R8, 1), nullptr);
        EXPECT_EQ(TextureCache::Dispense<Texture2D>(4, 4, TEXEL_FORMAT_COUNT, 1), nullptr);
        EXPECT_EQ(TextureCache::Dispense<Texture3D>(4, 4, uint(max3D) + 1), nullptr);
    }
    // A good description right beside them still works.
    Texture2D* good = TextureCache::Dispense<Texture2D>(4, 4, TEXEL_FORMAT_R8, 1);
    ASSERT_NE(good, nullptr);
    EXPECT_NE(good->getTexture(), 0u);
}

TEST_F(TextureCacheTest, ScratchHandlesGiveTheTextureBackWithTheLastReference)
{
    Texture2D* lent = nullptr;
    {
        ScratchTexture<Texture2D> handle(8, 8, TEXEL_FORMAT_RGBA8);
        ASSERT_TRUE(handle.hasTexture());
        // Dereferencing the handle gives the cache's own texture, so its address can be compared
        // with later loans after the handle is gone.
        lent = &*handle;
        EXPECT_EQ(handle.getReferenceCount(), 1u);
        {
            ScratchTexture<Texture2D> a(handle);
            ScratchTexture<Texture2D> b(a);
            ScratchTexture<Texture2D> c;
            c = b;
            // The four are handle, a, b and c, which joined by assignment. Releasing a leaves 3,
            // and the end of the block drops b and c but nothing more for the emptied a, leaving
            // 1.
            EXPECT_EQ(handle.getReferenceCount(), 4u);
            EXPECT_EQ(&*c, lent);
            a.release();
            EXPECT_FALSE(a.hasTexture());
            EXPECT_EQ(handle.getReferenceCount(), 3u);
        }
        // Still lent while one handle holds it: the probe gets another texture.
        EXPECT_EQ(handle.getReferenceCount(), 1u);
        // This probe leaves a second free texture in the ring. The handle's own goes back after
        // it, so the last probe below finds that one first.
        EXPECT_NE(Probe(), lent);
    }
    // Given back exactly once: it is free and the next loan.
    EXPECT_FALSE(TextureCache::Release(*lent));
    EXPECT_EQ(Probe(), lent);
}

TEST_F(TextureCacheTest, ScratchAssignmentDropsTheOldReference)
{
    ScratchTexture<Texture2D> handle(8, 8, TEXEL_FORMAT_RGBA8);
    Texture2D* lent = &*handle;
    // The assignment drops the only reference, so the texture goes back at once, not when the
    // handle's scope ends. An empty handle still dereferences, to the cache's shared empty texture
    // with GL name 0.
    handle = ScratchTexture<Texture2D>();
    EXPECT_FALSE(handle.hasTexture());
    EXPECT_EQ(&*handle, &TextureCache::GetEmptyTexture<Texture2D>());
    EXPECT_EQ(handle->getTexture(), 0u);
    EXPECT_EQ(Probe(), lent);
}

// Assigning a handle to itself must not give back the texture that it still holds.
TEST_F(TextureCacheTest, ScratchSelfAssignmentKeepsTheLoan)
{
    ScratchTexture<Texture2D> handle(8, 8, TEXEL_FORMAT_RGBA8);
    Texture2D* lent = &*handle;
    ScratchTexture<Texture2D>& alias = handle;
    handle = alias;
    EXPECT_EQ(&*handle, lent);
    EXPECT_EQ(handle.getReferenceCount(), 1u);
    // If the assignment dropped the old reference before taking the new one, the count would touch
    // 0 and the texture would be free here, ready for the probe to get.
    EXPECT_NE(Probe(), lent);
}

TEST_F(TextureCacheTest, ScratchHandlesOfEveryKind)
{
    // As with direct loans, these handles take no format; it follows from the kind of texture.
    ScratchTexture<Texture2DArray> layers(4, 4, 2);
    ScratchTexture<Texture3D> volume(4, 4, 2);
    ASSERT_TRUE(layers.hasTexture());
    ASSERT_TRUE(volume.hasTexture());
    EXPECT_EQ(layers->getTexelFormat(), TEXEL_FORMAT_RGBA32F);
    EXPECT_EQ(volume->getTexelFormat(), TEXEL_FORMAT_R32UI);
    EXPECT_EQ(TextureLevelParameter(volume->getTexture(), 0, GL_TEXTURE_DEPTH), 2);
}

TEST_F(TextureCacheTest, FailedScratchDispenseWarnsAndBindsTheEmptyTexture)
{
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    // Must exist before the handle, whose constructor writes the warning.
    LogCapture log;
    ScratchTexture<Texture2D> handle(uint(maxSize) + 1, 2, TEXEL_FORMAT_RG16F);
    EXPECT_FALSE(handle.hasTexture());
    EXPECT_EQ(&*handle, &TextureCache::GetEmptyTexture<Texture2D>());
    // The size is written as width, height and depth, with depth 1 for a 2D texture: a limit of
    // 16384 would give 16385x2x1.
    EXPECT_EQ(log.count("Unable to dispense scratch texture of type `Rendering::Texture2D', dimensions " +
                        std::to_string(maxSize + 1) + "x2x1, and format `RG16F'"),
              1u);
    // Releasing a handle that got no texture must stay silent, as there is no loan to give back.
    handle.release();
    EXPECT_EQ(log.count("Unable to release"), 0u);
}

// A loan that the cache no longer knows as lent is reported once, when the last copy of the
// handle lets go, and the texture stays where it is.
TEST_F(TextureCacheTest, ScratchGiveBackThatTheCacheRefusesWarnsOnce)
{
    // Filled in by the lambdas, which capture by reference, and compared after the loop once the
    // handles are gone.
    Texture2D* returnedEarly = nullptr;
    Texture2DArray* redescribed = nullptr;
    const struct
    {
        const char* name;
        std::function<void()> borrowAndDrop;
        const char* line;
    } cases[] = {
        {"given back past the handle",
         [&]
         {
             ScratchTexture<Texture2D> handle(8, 8, TEXEL_FORMAT_RGBA8);
             // The copy makes two handles let go of one loan, so a warning written per handle
             // would be counted twice.
             ScratchTexture<Texture2D> copy(handle);
             returnedEarly = &*handle;
             EXPECT_TRUE(TextureCache::Release(*handle));
         },
         "Unable to release scratch texture of type `Rendering::Texture2D'"},
        {"created again in another description",
         [&]
         {
             ScratchTexture<Texture2DArray> handle(4, 4, 2);
             ScratchTexture<Texture2DArray> copy(handle);
             redescribed = &*handle;
             // Creating the lent array again with 3 layers instead of 2 changes its description
             // under the cache, so it no longer matches the ring it was lent from.
             EXPECT_EQ(handle->create(4, 4, 3, TEXEL_FORMAT_RGBA32F), 0u);
         },
         "Unable to release scratch texture of type `Rendering::Texture2DArray'"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Both handles die inside the call, so their warning falls within this round's capture.
        // The total of one line also rules out any other message.
        c.borrowAndDrop();
        EXPECT_EQ(log.count(c.line), 1u);
        EXPECT_EQ(log.lines.size(), 1u);
    }

    // The early return left its texture free and first in line; the other is still lent.
    EXPECT_EQ(Probe(), returnedEarly);
    EXPECT_NE(redescribed->getTexture(), 0u);
    EXPECT_EQ(redescribed->m_sliceCount, 3u);
    // The array is refused even when given back directly, and a new loan of 4x4 with 2 layers must
    // not hand it out with its 3.
    EXPECT_FALSE(TextureCache::Release(*redescribed));
    EXPECT_NE(TextureCache::Dispense<Texture2DArray>(4, 4, 2), redescribed);
}

TEST_F(TextureCacheTest, CreateTwiceKeepsTheFirstCache)
{
    Texture2D* lent = TextureCache::Dispense<Texture2D>(8, 8, TEXEL_FORMAT_RGBA8, 1);
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(TextureCache::Create(), 0u);
    // The return succeeds only if the second Create left the rings and their loans alone; a fresh
    // cache would not know this texture.
    EXPECT_TRUE(TextureCache::Release(*lent));
}
