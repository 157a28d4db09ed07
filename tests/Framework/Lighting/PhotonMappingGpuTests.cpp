/*
 * Checks the photon-mapping passes on a plane that faces the camera, with photons written by hand
 * instead of traced. The usual path is SetPhotons, resolve and a read-back of the estimate, the
 * tile lists or the counters, with nextFrame between two resolves so that frame pools and delayed
 * read-backs move on. The resources under test are static members shared by the process, so the
 * fixture creates them in SetUp and clears them in TearDown. Further tests cover the size of those
 * resources, their growth and refusal at the storage-block limit, and what lights request in
 * update.
 */
#include "Lighting/PhotonMapping.h"

#include "../ContainerTestSupport.h"
#include "../Rendering/DispatchLogTestSupport.h"
#include "../Rendering/GeometryBufferTestSupport.h"
#include "../Rendering/LightTestSupport.h"
#include "Lighting/Internal/DeinterleavedGeometryBuffer.h"
#include "Lighting/LightingSystem.h"
#include "Rendering/TextureCache.h"

#include <glm/geometric.hpp>
#include <glm/packing.hpp>

#include <cmath>
#include <random>
#include <optional>
#include <string>
#include <vector>

using namespace Rendering;
using TestSupport::ReadBack;
using Lighting::LightingSystem;
using Lighting::PhotonMapping;
using TestSupport::LogCapture;

namespace
{
    using Photon = PhotonMapping::PhotonRecord;
    // The tests fill buffers with one type while the system declares the other for its photon
    // buffer. This catches a difference in size, but not one in the order of the members.
    static_assert(sizeof(Photon) == sizeof(LightingSystem::Photon));

    constexpr float PLANE_DISTANCE = 5.0f;
    constexpr uint SIZE = TestSupport::GeometryBufferGpuTest::SIZE;

    // The normal is packed into four signed bytes with x lowest, so the default (0, 0, 1) becomes
    // 0x007F0000. That default looks back at the camera, which views along -z, and so matches the
    // plane's own facing.
    Photon MakePhoton(glm::vec3 position, float radius, glm::vec3 power, glm::vec3 normal = {0.0f, 0.0f, 1.0f})
    {
        return Photon{position, radius, power, glm::packSnorm4x8(glm::vec4(normal, 0.0f))};
    }

    // A 64 x 64 frame of a plane facing the square camera 5 units down -z, and the shared
    // photon-mapping resources for it.
    class PhotonMappingTest : public TestSupport::GeometryBufferGpuTest
    {
    protected:
        void SetUp() override
        {
            GeometryBufferGpuTest::SetUp();
            // A fatal failure in the base SetUp ends only that function, so it has to be asked for
            // before anything here uses the context.
            if (HasFatalFailure())
                return;
            ASSERT_EQ(TextureCache::Create(), ERROR_CODE_NONE);
            RenderInterface::BeginFramePools(GetFrameSlot());
            // The camera is set before its matrices are read, and the plane is drawn with those
            // matrices. Giving the previous frame the same view makes the camera count as standing
            // still.
            RenderInterface::s_camera = TestSupport::SquareCamera();
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            m_viewProjectionInverse = *matrices.m_viewProjectionInverse;
            GeometryBuffer::s_previousViewMatrix = *matrices.m_view;
            ShowFacingPlane(*matrices.m_viewProjection, PLANE_DISTANCE);
            // Cleared so that a test can tell which targets a resolve has asked for or marked.
            for (uint& request : GeometryBuffer::s_bufferRequests)
                request = 0;
            // The limit is a global that some tests change; TearDown puts this value back.
            m_savedMaxPhotonCount = g_maxPhotonCountPerPixel;
            ASSERT_EQ(PhotonMapping::EnsureFrameResources(), ERROR_CODE_NONE);
        }

        void TearDown() override
        {
            g_maxPhotonCountPerPixel = m_savedMaxPhotonCount;
            // The fixture's own buffers and the static resources are given up here, before the
            // base TearDown, while the OpenGL context is still there to delete them. The program
            // outlives the test as a static, so its bindings to these buffers are reset too.
            m_photons.destroy();
            m_photonCount.destroy();
            EXPECT_EQ(PhotonMapping::Clear(), ERROR_CODE_NONE);
            PhotonMapping::s_program.resetBindings();
            TextureCache::Destroy();
            GeometryBufferGpuTest::TearDown();
        }

        // The photon buffer of `capacity` records holding `photons`, its count `count`.
        void SetPhotons(const std::vector<Photon>& photons, uint capacity, uint count)
        {
            // Photons past the capacity are cut off and unused records are zero. The count is
            // written as given, without being compared with either, so a test can claim more
            // photons than the buffer holds, such as 40 in a buffer of 32.
            std::vector<Photon> records(capacity, Photon{});
            std::copy(photons.begin(), photons.begin() + std::min<size_t>(photons.size(), capacity), records.begin());
            ASSERT_EQ(m_photons.create(capacity, CPU_ACCESS_MODE_NONE, records.data()), ERROR_CODE_NONE);
            ASSERT_EQ(m_photonCount.create(1, CPU_ACCESS_MODE_NONE, &count), ERROR_CODE_NONE);
        }

        ErrorCode resolve() { return PhotonMapping::Resolve(m_photons, m_photonCount); }

        // What the application does between two turns.
        void nextFrame()
        {
            // The current slot is fenced before the frame count moves on, and the slot is asked
            // for again afterwards because it changes with the count. glFinish waits for the GPU
            // in between, so delayed read-backs do not depend on timing.
            RenderInterface::FenceFramePools(GetFrameSlot());
            glFinish();
            ++m_application->m_frameCount;
            RenderInterface::BeginFramePools(GetFrameSlot());
        }

        // Where the plane is seen at the centre of pixel (x, y).
        glm::vec3 PlanePoint(uint x, uint y) const
        {
            // The half added to the pixel picks its centre: pixel 4 of 64 gives 4.5 / 64 * 2 - 1 =
            // -0.859375. The point on the near plane then serves as a direction, which holds
            // because the camera sits at the origin. Dividing by the negative z stretches it until
            // z is exactly -5. SIZE is built in, so this holds only for the 64 x 64 frame.
            const glm::vec2 ndc = (glm::vec2(x, y) + 0.5f) / float(SIZE) * 2.0f - 1.0f;
            const glm::vec4 near = m_viewProjectionInverse * glm::vec4(ndc, -1.0f, 1.0f);
            const glm::vec3 direction = glm::normalize(glm::vec3(near) / near.w);
            return direction * (PLANE_DISTANCE / -direction.z);
        }

        // The world area of one pixel on the plane.
        float PixelArea() const
        {
            // The plane is parallel to the image, so neighbouring pixels are equally far apart
            // everywhere on it and one pair is enough; the square camera makes the height equal to
            // the width.
            const float side = glm::length(PlanePoint(1, 0) - PlanePoint(0, 0));
            return side * side;
        }

        StorageBuffer<Photon> m_photons;
        StorageBuffer<uint> m_photonCount;
        glm::mat4 m_viewProjectionInverse{1.0f};
        uint m_savedMaxPhotonCount = 256;
    };
}

// The shared resources follow the frame's size: tile lists for every 8 x 8 tile of the quarter
// frame (the de-interleaved depth bounds' count), 512 entries each, and a fresh culling buffer.
TEST_F(PhotonMappingTest, FrameResourcesFollowTheGeometryBuffer)
{
    // The 1921 x 1081 row has one pixel more each way than a size that divides evenly. Its count
    // is higher, 33916 against 33724, so the leftover pixels must be covered by tiles as well.
    const struct
    {
        uint width, height, tileCount;
    } cases[] = {{1920, 1080, 33724}, {1921, 1081, 33916}, {320, 180, 1131}, {SIZE, SIZE, 132}};
    for (const auto& c : cases)
    {
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
        const glm::uvec2 quarter = Lighting::Internal::DeinterleavedGeometryBuffer::GetQuarterSize(c.width, c.height);
        EXPECT_EQ(PhotonMapping::GetPhotonTileCount(quarter.x, quarter.y), c.tileCount) << name;
    }

    // Creating the geometry buffers does not resize the photon resources by itself;
    // EnsureFrameResources has to follow, and it takes the new size from them.
    ASSERT_EQ(GeometryBuffer::CreateBuffers(320, 180), ERROR_CODE_NONE);
    ASSERT_EQ(PhotonMapping::EnsureFrameResources(), ERROR_CODE_NONE);
    EXPECT_EQ(PhotonMapping::s_photonTileCountBuffer.getElementCount(), 1131u);
    // One list of 512 entries per tile, 1131 * 512 = 579072 in all.
    EXPECT_EQ(PhotonMapping::s_photonTileBuffer.getElementCount(), 1131u * 512u);
    EXPECT_EQ(PhotonMapping::s_photonCullingBuffer.getElementCount(), 0x800000u);
    EXPECT_EQ(PhotonMapping::s_photonCullingCountBuffer.getElementCount(), 1u);
    EXPECT_EQ(PhotonMapping::s_diffuseBuffer.m_width, 320u);
    EXPECT_EQ(PhotonMapping::s_diffuseBuffer.m_height, 180u);
    EXPECT_EQ(PhotonMapping::s_diffuseBuffer.getTexelFormat(), TEXEL_FORMAT_RGBA16F);
    EXPECT_EQ(PhotonMapping::s_giDenoiser.m_historyBuffer.m_width, 320u);

    // A grown culling buffer goes back to its first size with the next frame size.
    ASSERT_EQ(PhotonMapping::s_photonCullingBuffer.create(100), ERROR_CODE_NONE);
    // The capacity of 100 set above merely has to differ from the first size. What brings back the
    // 0x800000 entries is the change of frame size that follows.
    ASSERT_EQ(GeometryBuffer::CreateBuffers(SIZE, SIZE), ERROR_CODE_NONE);
    ASSERT_EQ(PhotonMapping::EnsureFrameResources(), ERROR_CODE_NONE);
    EXPECT_EQ(PhotonMapping::s_photonTileCountBuffer.getElementCount(), 132u);
    EXPECT_EQ(PhotonMapping::s_photonCullingBuffer.getElementCount(), 0x800000u);
    EXPECT_EQ(PhotonMapping::s_diffuseBuffer.m_width, SIZE);
}

// Photons on the plane light the pixels their discs cover, with their whole power spread over
// the disc; photons that miss the surface (another facing, off screen, behind it, beyond the
// capacity of the photon buffer) light nothing; at most MaxPhotonCount photons count a pixel.
TEST_F(PhotonMappingTest, DensityEstimationLightsWherePhotonsFall)
{
    // The centre of the view on the plane, so the disc of half a unit is cut by neither the
    // frame's edge nor the plane's depth.
    const glm::vec3 centre(0.0f, 0.0f, -PLANE_DISTANCE);
    const float radius = 0.5f;
    const struct
    {
        const char* name;
        std::vector<Photon> photons;
        uint capacity;
        uint maxPerPixel;
        float power; // the power expected over the disc around the centre; 0: nothing anywhere
    } cases[] = {
        {"one photon", {MakePhoton(centre, radius, glm::vec3(1.0f))}, 4, 256, 1.0f},
        {"three photons add up", std::vector<Photon>(3, MakePhoton(centre, radius, glm::vec3(1.0f))), 4, 256, 3.0f},
        {"a pixel counts at most MaxPhotonCount",
         std::vector<Photon>(3, MakePhoton(centre, radius, glm::vec3(1.0f))),
         4,
         2,
         2.0f},
        {"facing away", {MakePhoton(centre, radius, glm::vec3(1.0f), {0.0f, 0.0f, -1.0f})}, 4, 256, 0.0f},
        {"a wall's photon", {MakePhoton(centre, radius, glm::vec3(1.0f), {1.0f, 0.0f, 0.0f})}, 4, 256, 0.0f},
        {"off screen", {MakePhoton({40.0f, 0.0f, -PLANE_DISTANCE}, radius, glm::vec3(1.0f))}, 4, 256, 0.0f},
        {"behind the plane", {MakePhoton({0.0f, 0.0f, -8.0f}, radius, glm::vec3(1.0f))}, 4, 256, 0.0f},
        {"behind the camera", {MakePhoton({0.0f, 0.0f, 3.0f}, radius, glm::vec3(1.0f))}, 4, 256, 0.0f},
        // The count says two, the buffer holds one: the second record is never read.
        {"counted past the capacity", {MakePhoton(centre, radius, glm::vec3(1.0f))}, 1, 256, 1.0f},
    };
    for (const auto& c : cases)
    {
        // Set for each case, because the resolve reads the global; TearDown restores it.
        g_maxPhotonCountPerPixel = c.maxPerPixel;
        // Elsewhere the count is the number of photons. In the named case it is 2 against a
        // capacity of 1, and the expected power stays that of the single stored photon.
        const uint count = std::string(c.name) == "counted past the capacity" ? 2u : uint(c.photons.size());
        SetPhotons(c.photons, c.capacity, count);
        nextFrame();
        ASSERT_EQ(resolve(), ERROR_CODE_NONE) << c.name;

        // Reads the gathered estimate and not the G-buffer's diffuse target, which the denoiser
        // fills. Exact zeros outside the disc can be demanded only here.
        const std::vector<float> texels = ReadTexture(PhotonMapping::s_diffuseBuffer, SIZE, SIZE, 4);
        const float pixel = std::sqrt(PixelArea());
        double total = 0.0;
        for (uint y = 0; y < SIZE; ++y)
            for (uint x = 0; x < SIZE; ++x)
            {
                const float value = texels[(size_t(y) * SIZE + x) * 4];
                const float distance = glm::length(PlanePoint(x, y) - centre);
                // Light per area times the pixel's area, summed over the frame, gives back the
                // power of the photons, whatever the falloff inside the disc.
                total += value * PixelArea();
                // Pixels more than one pixel outside the disc must be exactly black and those more
                // than one pixel inside must be lit. The ring between is left unchecked, since
                // rounding of the reconstructed position may decide it either way.
                if (c.power == 0.0f || distance > radius + pixel)
                {
                    ASSERT_EQ(value, 0.0f) << c.name << " at " << x << "," << y;
                }
                else if (distance < radius - pixel)
                {
                    ASSERT_GT(value, 0.0f) << c.name << " at " << x << "," << y;
                }
            }
        // The tolerance is 5 percent of the power but at least 0.05, so the cases that expect
        // nothing still have a usable bound.
        EXPECT_NEAR(total, c.power, 0.05 * std::max(c.power, 1.0f)) << c.name;
        const float peak = texels[(size_t(SIZE / 2) * SIZE + SIZE / 2) * 4];
        // The falloff 2 * (1 - d² / r²) / (pi * r²) is highest at the centre, where it is 2 / (pi
        // * r²): about 2.55 for one photon of radius 0.5 and 7.64 for three. Pixel (32, 32) has
        // its centre half a pixel off the middle, which the tolerance takes up.
        const float expectedPeak = c.power * 2.0f / (3.14159265f * radius * radius);
        EXPECT_NEAR(peak, expectedPeak, 0.05f * expectedPeak + 1e-3f) << c.name;
        m_photons.destroy();
        m_photonCount.destroy();
    }
}

namespace
{
    // The density estimate as it was first written, one pixel an invocation; kept as the
    // reference that the column kernel must match bit for bit.
    const char* const REFERENCE_DENSITY_ESTIMATION = R"(#version 450
        layout(local_size_x = 64) in;
        struct Photon { vec3 m_position; float m_radius; vec3 m_power; uint m_normal; };
        uniform vec4 BufferDimensions;
        uniform uint MaxPhotonCount;
        uniform uint MaxPhotonPerTile;
        uniform mat4 ViewProjectionInverse;
        uniform sampler2DArray NormalBuffers;
        uniform sampler2DArray DepthBuffers;
        layout(rgba16f) uniform writeonly image2DArray RWColorBuffers;
        layout(std430, binding = 0) readonly buffer PhotonTileCountBuffer { uint TileCounts[]; };
        layout(r32f) readonly uniform imageBuffer PhotonTileBuffer;
        layout(rgba32f) readonly uniform imageBuffer PhotonBuffer;
        const uint SLICE_COUNT = 16u;
        uint TilesPerRow() { return (uint(BufferDimensions.x) + 7u) / 8u; }
        ivec2 InterleavedPixel(ivec3 sliceTexel) { return sliceTexel.xy * 4 + ivec2(sliceTexel.z & 3, sliceTexel.z >> 2); }
        vec3 DecodeNormal(vec3 encoded) { return normalize(encoded * 2.0 - 1.0); }
        uint LoadWord(uint index) { return floatBitsToUint(imageLoad(PhotonTileBuffer, int(index)).x); }
        Photon LoadPhoton(uint index)
        {
            const vec4 first = imageLoad(PhotonBuffer, int(index * 2u));
            const vec4 second = imageLoad(PhotonBuffer, int(index * 2u + 1u));
            return Photon(first.xyz, first.w, second.xyz, floatBitsToUint(second.w));
        }
        void main()
        {
            const ivec3 texel = ivec3(gl_GlobalInvocationID);
            const ivec3 size = textureSize(DepthBuffers, 0);
            if (any(greaterThanEqual(texel.xy, size.xy)) || texel.z >= int(SLICE_COUNT))
                return;
            vec3 irradiance = vec3(0.0);
            const float depth = texelFetch(DepthBuffers, texel, 0).r;
            const uint tile = uint(texel.y / 8) * TilesPerRow() + uint(texel.x / 8);
            if (depth < 1.0 && tile < uint(TileCounts.length()))
            {
                const vec2 ndc = (vec2(InterleavedPixel(texel)) + 0.5) / (vec2(size.xy) * 4.0) * 2.0 - 1.0;
                const vec4 world = ViewProjectionInverse * vec4(ndc, depth * 2.0 - 1.0, 1.0);
                const vec3 position = world.xyz / world.w;
                const vec3 normal = DecodeNormal(texelFetch(NormalBuffers, texel, 0).xyz);
                const uint count = min(min(TileCounts[tile], MaxPhotonPerTile), MaxPhotonCount);
                const uint first = tile * MaxPhotonPerTile;
                const uint entryCount = uint(imageSize(PhotonTileBuffer));
                const uint photonCount = uint(imageSize(PhotonBuffer)) / 2u;
                for (uint i = 0u; i < count; ++i)
                {
                    if (first + i >= entryCount)
                        break;
                    const uint photonIndex = LoadWord(first + i);
                    if (photonIndex >= photonCount)
                        continue;
                    const Photon photon = LoadPhoton(photonIndex);
                    const vec3 offset = position - photon.m_position;
                    const float radius2 = photon.m_radius * photon.m_radius;
                    const float distance2 = dot(offset, offset);
                    if (distance2 >= radius2 || dot(unpackSnorm4x8(photon.m_normal).xyz, normal) < 0.5)
                        continue;
                    irradiance += photon.m_power * (2.0 * (1.0 - distance2 / radius2) / (3.14159265 * radius2));
                }
            }
            imageStore(RWColorBuffers, texel, vec4(irradiance, 1.0));
        })";

    // Makes a texture that looks into the buffer's storage without copying it, as the reference
    // shader reads its lists through image buffers. The caller deletes the returned texture.
    GLuint BufferView(GLuint buffer, GLenum format)
    {
        GLuint view = 0;
        glCreateTextures(GL_TEXTURE_BUFFER, 1, &view);
        glTextureBuffer(view, format, buffer);
        return view;
    }
} // namespace

// Columns of 8 x 8 tiles gather each photon of their tile once and give what one pixel an
// invocation gave, bit for bit: the reference runs on the same lists and targets, over a frame
// whose quarter size ends in part tiles, with photons that overlap, face away, lie past the
// buffer's capacity and are more than a pixel counts.
TEST_F(PhotonMappingTest, DensityEstimationInColumnsMatchesThePixelByPixelReference)
{
    // A quarter of this frame is 22 x 15, which gives 3 x 2 tiles: the last column is 6 pixels
    // wide and the last row 7 high, so the column kernel has to handle cut tiles in both
    // directions.
    constexpr uint WIDTH = 88, HEIGHT = 60;
    ASSERT_EQ(GeometryBuffer::CreateBuffers(WIDTH, HEIGHT), ERROR_CODE_NONE);
    Program::CameraMatrices matrices;
    Program::GetCameraMatrices(matrices);
    // The recreated targets no longer hold the plane drawn in SetUp, so it is drawn again before
    // anything reads depth or normals.
    ShowFacingPlane(*matrices.m_viewProjection, PLANE_DISTANCE);
    ASSERT_EQ(PhotonMapping::EnsureFrameResources(), ERROR_CODE_NONE);

    // A constant seed makes the photons the same on each run of the program, so a mismatch can be
    // reproduced.
    std::mt19937 random(17);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<Photon> photons;
    for (uint i = 0; i < 40; ++i)
    {
        const glm::vec3 position(unit(random) * 4.0f - 2.0f, unit(random) * 3.0f - 1.5f, -PLANE_DISTANCE);
        // Photons 4, 9, 14 and so on face away. Of the 32 that fit into the buffer 26 face the
        // camera, one more than the limit of 25 set below.
        const glm::vec3 normal = i % 5 == 4 ? glm::vec3(0.0f, 0.0f, -1.0f) : glm::vec3(0.0f, 0.0f, 1.0f);
        photons.push_back(MakePhoton(position, 0.2f + unit(random), glm::vec3(unit(random), unit(random), 1.0f),
                                     normal));
    }
    g_maxPhotonCountPerPixel = 25;
    // Forty photons are counted while the buffer holds 32, so indices 32 to 39 point past its end.
    SetPhotons(photons, 32, 40);
    nextFrame();

    GLuint output = 0;
    GLuint depths = 0, normals = 0;
    glm::vec4 dimensions(0.0f);
    glm::mat4 viewProjectionInverse(1.0f);
    GLuint maxPhotonCount = 0, maxPhotonPerTile = 0;
    std::vector<float> estimated;
    glm::ivec3 size(0);
    {
        TestSupport::DispatchLog log;
        // The observer is told the name of each pass in turn. At the estimate it notes the
        // textures, the size and the uniforms in use; at the next pass it copies the estimate's
        // output before later work can overwrite that target.
        TestSupport::DispatchLog::s_observer = [&](const std::string& entry)
        {
            if (entry == "DensityEstimation")
            {
                const Lighting::Internal::DeinterleavedGeometryBuffer& buffers =
                    Lighting::Internal::g_deinterleavedGeometryBuffer;
                output = buffers.m_colorBuffer.getTexture();
                depths = buffers.m_depthBuffer.getTexture();
                normals = buffers.m_normalBuffer.getTexture();
                size = glm::ivec3(buffers.m_colorBuffer.m_width, buffers.m_colorBuffer.m_height,
                                  buffers.m_colorBuffer.m_sliceCount);
                // While the estimate is being dispatched its program is the current one, so its
                // uniforms can be read from there. The reference gets the very same numbers
                // instead of values worked out a second time.
                GLint program = 0;
                glGetIntegerv(GL_CURRENT_PROGRAM, &program);
                const auto location = [program](const char* name) { return glGetUniformLocation(GLuint(program), name); };
                glGetUniformfv(GLuint(program), location("BufferDimensions"), &dimensions[0]);
                glGetUniformfv(GLuint(program), location("ViewProjectionInverse"), &viewProjectionInverse[0][0]);
                glGetUniformuiv(GLuint(program), location("MaxPhotonCount"), &maxPhotonCount);
                glGetUniformuiv(GLuint(program), location("MaxPhotonPerTile"), &maxPhotonPerTile);
            }
            else if (output != 0 && estimated.empty())
            {
                // The estimate was written with image stores, which are not sure to be visible to
                // a texture read-back without a barrier.
                glMemoryBarrier(GL_ALL_BARRIER_BITS);
                estimated.resize(size_t(size.x) * size.y * size.z * 4);
                glGetTextureImage(output, 0, GL_RGBA, GL_FLOAT, GLsizei(estimated.size() * sizeof(float)),
                                  estimated.data());
            }
        };
        ASSERT_EQ(resolve(), ERROR_CODE_NONE);
        // The observer refers to local variables of this test, so it is taken out as soon as the
        // resolve has been recorded.
        TestSupport::DispatchLog::s_observer = nullptr;
    }
    ASSERT_FALSE(estimated.empty()) << "a pass ran after the estimate";
    EXPECT_EQ(glm::ivec2(size), glm::ivec2(22, 15));
    // Shows that the limit set through the global reached the shader; otherwise the case of too
    // many photons for a pixel would go untested.
    EXPECT_EQ(maxPhotonCount, 25u);

    const GLuint program = TestSupport::LinkComputeProgram(REFERENCE_DENSITY_ESTIMATION);
    ASSERT_NE(program, 0u);
    GLuint target = 0;
    glCreateTextures(GL_TEXTURE_2D_ARRAY, 1, &target);
    // Half floats, as the shader's rgba16f image declares, so the reference is rounded when stored
    // and not just when compared.
    glTextureStorage3D(target, 1, GL_RGBA16F, size.x, size.y, size.z);
    GLuint sampler = 0;
    glCreateSamplers(1, &sampler);
    // The default minifying filter expects mipmaps, and a texture without them counts as
    // incomplete. Nearest filtering avoids this whatever the textures' own settings are.
    glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // The entries are unsigned integers seen through a float format; the shader turns the bits
    // back with floatBitsToUint. The photon view below gives two texels per record: position with
    // radius, then power with the packed normal.
    const GLuint tileView = BufferView(PhotonMapping::s_photonTileBuffer.getBuffer(), GL_R32F);
    const GLuint photonView = BufferView(m_photons.getBuffer(), GL_RGBA32F);

    // The program in use is remembered and put back afterwards, so code that assumes its own
    // program is still bound is not misled.
    GLint savedProgram = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &savedProgram);
    glUseProgram(program);
    const auto location = [program](const char* name) { return glGetUniformLocation(program, name); };
    glUniform4fv(location("BufferDimensions"), 1, &dimensions[0]);
    glUniformMatrix4fv(location("ViewProjectionInverse"), 1, GL_FALSE, &viewProjectionInverse[0][0]);
    glUniform1ui(location("MaxPhotonCount"), maxPhotonCount);
    glUniform1ui(location("MaxPhotonPerTile"), maxPhotonPerTile);
    // Depth and normal textures are read after the whole resolve has finished. The comparison
    // therefore relies on the passes behind the estimate leaving both unchanged.
    glBindTextureUnit(0, depths);
    glBindTextureUnit(1, normals);
    glBindSampler(0, sampler);
    glBindSampler(1, sampler);
    glUniform1i(location("DepthBuffers"), 0);
    glUniform1i(location("NormalBuffers"), 1);
    // Bound as layered, so one image unit reaches each slice of the array and the shader picks it
    // by its z coordinate.
    glBindImageTexture(0, target, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA16F);
    glBindImageTexture(1, tileView, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
    glBindImageTexture(2, photonView, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA32F);
    glUniform1i(location("RWColorBuffers"), 0);
    glUniform1i(location("PhotonTileBuffer"), 1);
    glUniform1i(location("PhotonBuffer"), 2);
    // The tile counts and lists are those the resolve has just left behind, so the two kernels
    // differ in how they gather and not in what they are given.
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, PhotonMapping::s_photonTileCountBuffer.getBuffer());
    // A group covers 64 pixels of one row: a width of 22 rounds up to (22 + 63) / 64 = 1 group,
    // with one group per row and slice. Invocations beyond the width return at once in the shader.
    glDispatchCompute(GLuint(size.x + 63) / 64, GLuint(size.y), GLuint(size.z));
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    std::vector<float> expected(estimated.size());
    glGetTextureImage(target, 0, GL_RGBA, GL_FLOAT, GLsizei(expected.size() * sizeof(float)), expected.data());

    glUseProgram(GLuint(savedProgram));
    // Units are emptied before their objects are deleted, so no later pass meets a binding made
    // here.
    for (GLuint unit = 0; unit < 2; ++unit)
    {
        glBindTextureUnit(unit, 0);
        glBindSampler(unit, 0);
    }
    for (GLuint unit = 0; unit < 3; ++unit)
        glBindImageTexture(unit, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, 0);
    for (const GLuint texture : {target, tileView, photonView})
        glDeleteTextures(1, &texture);
    glDeleteSamplers(1, &sampler);
    glDeleteProgram(program);
    // One check covers the raw OpenGL calls above; a rejected call could otherwise spoil the
    // reference without any other sign.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

    uint lit = 0;
    for (size_t i = 0; i < expected.size(); ++i)
    {
        // Counts red channels only, so each texel adds at most one. In the message the index is
        // taken apart again: i = 1000 is texel 250, which lies at column 8, row 11 of slice 0.
        lit += i % 4 == 0 && expected[i] > 0.0f ? 1u : 0u;
        ASSERT_EQ(estimated[i], expected[i]) << "texel " << i / 4 % size_t(size.x) << ", "
                                             << i / 4 / size_t(size.x) % size_t(size.y) << " of slice "
                                             << i / 4 / size_t(size.x * size.y) << ", channel " << i % 4;
    }
    // Two black images would also be equal, so more than a quarter of the texels must be lit for
    // the comparison to mean anything.
    EXPECT_GT(lit, uint(size.x * size.y * size.z / 4)) << "the photons light much of the plane";
}

// The gathered estimate goes through the denoiser into the diffuse target, which is then marked
// for lighting; the tile lists hold what the photons reached.
TEST_F(PhotonMappingTest, ResolveFillsTheDiffuseTarget)
{
    SetPhotons({MakePhoton({0.0f, 0.0f, -PLANE_DISTANCE}, 0.5f, glm::vec3(1.0f, 0.5f, 0.25f))}, 4, 1);
    ASSERT_EQ(resolve(), ERROR_CODE_NONE);
    EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_DIFFUSE], 2u);
    EXPECT_NE(GeometryBuffer::s_bufferRequests[GBUFFER_NORMAL], 0u);
    EXPECT_NE(GeometryBuffer::s_bufferRequests[GBUFFER_DEPTH], 0u);
    const std::vector<float> diffuse = ReadTexture(GeometryBuffer::Get(GBUFFER_DIFFUSE), SIZE, SIZE, 4);
    // Four floats per texel, row by row: pixel (32, 32) starts at (32 * 64 + 32) * 4 = 8320.
    const size_t centre = (size_t(SIZE / 2) * SIZE + SIZE / 2) * 4;
    EXPECT_GT(diffuse[centre], 0.0f);
    // Ratios to the red channel check the photon's colour, 1 to 0.5 to 0.25, without assuming how
    // bright the denoiser leaves the pixel.
    EXPECT_NEAR(diffuse[centre + 1] / diffuse[centre], 0.5f, 0.02f);
    EXPECT_NEAR(diffuse[centre + 2] / diffuse[centre], 0.25f, 0.02f);
    EXPECT_EQ(diffuse[0], 0.0f) << "a corner far from the photon";

    // The disc spans a few of the 2 x 2 tiles of this frame; every list holds the one photon.
    const uint tiles = PhotonMapping::s_photonTileCountBuffer.getElementCount();
    const std::vector<uint> counts = ReadBack<uint>(PhotonMapping::s_photonTileCountBuffer, 0, tiles);
    uint listed = 0;
    for (uint tile = 0; tile < tiles; ++tile)
    {
        ASSERT_LE(counts[tile], 1u) << tile;
        if (counts[tile] == 1)
        {
            ++listed;
            // The list of a tile starts at its number times 512, so tile 3 starts at entry 1536.
            // The single photon has index 0.
            EXPECT_EQ(ReadBack<uint>(PhotonMapping::s_photonTileBuffer, tile * 512, 1)[0], 0u) << tile;
        }
    }
    EXPECT_EQ(listed, 4u) << "the disc at the centre touches the four middle tiles";
}

// Without the shared resources no component cast photons: nothing runs, nothing is marked. With
// resources of another frame size the gather is refused.
TEST_F(PhotonMappingTest, ResolveWithoutResourcesDoesNothing)
{
    // Takes away what SetUp created; the photon buffers belong to the fixture and are still
    // filled, so only the shared resources are absent.
    ASSERT_EQ(PhotonMapping::Clear(), ERROR_CODE_NONE);
    SetPhotons({MakePhoton({0.0f, 0.0f, -PLANE_DISTANCE}, 0.5f, glm::vec3(1.0f))}, 4, 1);
    EXPECT_EQ(resolve(), ERROR_CODE_NONE);
    EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_DIFFUSE], 0u);
    // A resolve must not create the resources on its own either.
    EXPECT_EQ(PhotonMapping::s_diffuseBuffer.getTexture(), 0u);

    ASSERT_EQ(PhotonMapping::EnsureFrameResources(), ERROR_CODE_NONE);
    // The geometry buffers double their width while the photon resources keep the old size, as if
    // EnsureFrameResources had been left out for that frame. Requests are cleared afterwards, so
    // the last check sees only the refused resolve.
    ASSERT_EQ(GeometryBuffer::CreateBuffers(SIZE * 2, SIZE), ERROR_CODE_NONE);
    for (uint& request : GeometryBuffer::s_bufferRequests)
        request = 0;
    LogCapture log;
    EXPECT_EQ(resolve(), ERROR_CODE_NOT_INITIALIZED);
    EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_DIFFUSE], 0u);
}

// More photons in one tile than its 512 entries: the count goes on, the entries stop, and the
// next tile's list is never written (sentinel).
TEST_F(PhotonMappingTest, AFullTileListWritesNothingPastItself)
{
    // Tiny discs at one spot: every photon reaches one tile only.
    const glm::vec3 spot = PlanePoint(4, 4);
    // Pixel (4, 4) is quarter pixel (1, 1), and a radius of 0.01 keeps the disc inside that tile.
    // So 600 photons compete for the 512 entries of tile 0.
    SetPhotons(std::vector<Photon>(600, MakePhoton(spot, 0.01f, glm::vec3(1.0f))), 600, 600);
    const uint tiles = PhotonMapping::s_photonTileCountBuffer.getElementCount();
    const uint sentinel = 0xDEADBEEFu;
    // Fills the whole buffer with a value far above any photon index, so an entry that was written
    // can be told from one that was not.
    glClearNamedBufferData(PhotonMapping::s_photonTileBuffer.getBuffer(), GL_R32UI, GL_RED_INTEGER,
                           GL_UNSIGNED_INT, &sentinel);
    ASSERT_EQ(resolve(), ERROR_CODE_NONE);

    const std::vector<uint> counts = ReadBack<uint>(PhotonMapping::s_photonTileCountBuffer, 0, tiles);
    // The count runs past the list's length, so whoever reads a list has to limit it to 512 first,
    // as the reference shader above does.
    ASSERT_EQ(counts[0], 600u) << "the quarter pixel (1, 1) lies in tile 0";
    const std::vector<uint> entries = ReadBack<uint>(PhotonMapping::s_photonTileBuffer, 0, 1024);
    // Being below 600 also rules out the sentinel, so the list is known to be full to its last
    // entry.
    for (uint i = 0; i < 512; ++i)
        ASSERT_LT(entries[i], 600u) << i;
    // Entries 512 to 1023 are the list of tile 1, the first place an overrun would reach.
    for (uint i = 512; i < 1024; ++i)
        ASSERT_EQ(entries[i], sentinel) << i;
}

// Culling entries past the buffer's capacity are dropped but counted; five frames later the
// count read back grows the buffer to one and a half times the count, logged once.
TEST_F(PhotonMappingTest, ACullingCountAboveCapacityGrowsTheBufferByHalf)
{
    // Ten photons of discs that each reach one tile.
    std::vector<Photon> photons;
    // The photons alternate between pixels 4 and 8 of a row, quarter pixels 1 and 2, each with a
    // disc small enough to stay in one tile. Ten photons therefore need exactly ten culling
    // entries.
    for (uint i = 0; i < 10; ++i)
        photons.push_back(MakePhoton(PlanePoint(4 + 4 * (i % 2), 4), 0.01f, glm::vec3(1.0f)));
    SetPhotons(photons, 10, 10);
    // Replaces the buffer from EnsureFrameResources with one of four entries, six too few for
    // these photons.
    ASSERT_EQ(PhotonMapping::s_photonCullingBuffer.create(4), ERROR_CODE_NONE);

    LogCapture log;
    for (uint frame = 0; frame < 5; ++frame)
    {
        ASSERT_EQ(resolve(), ERROR_CODE_NONE) << frame;
        // The counter keeps going when the buffer is full; it has to, because the later growth is
        // worked out from it.
        EXPECT_EQ(ReadBack<uint>(PhotonMapping::s_photonCullingCountBuffer, 0, 1)[0], 10u) << frame;
        EXPECT_EQ(PhotonMapping::s_photonCullingBuffer.getElementCount(), 4u) << frame;
        // Only four pairs made it: the tiles list four photons between them.
        const std::vector<uint> counts =
            ReadBack<uint>(PhotonMapping::s_photonTileCountBuffer, 0,
                           PhotonMapping::s_photonTileCountBuffer.getElementCount());
        uint listed = 0;
        for (uint count : counts)
            listed += count;
        EXPECT_EQ(listed, 4u) << frame;
        nextFrame();
    }
    // The sixth resolve is the first to act on a count from an earlier frame: 10 and half as much
    // again make 15.
    ASSERT_EQ(resolve(), ERROR_CODE_NONE);
    EXPECT_EQ(PhotonMapping::s_photonCullingBuffer.getElementCount(), 15u);
    EXPECT_EQ(log.count("Performance warning: re-allocating required photon culling storage"), 1u);
    // The check for the complete lists is made one frame after the growth.
    nextFrame();
    ASSERT_EQ(resolve(), ERROR_CODE_NONE);
    const std::vector<uint> counts =
        ReadBack<uint>(PhotonMapping::s_photonTileCountBuffer, 0, PhotonMapping::s_photonTileCountBuffer.getElementCount());
    uint listed = 0;
    for (uint count : counts)
        listed += count;
    EXPECT_EQ(listed, 10u) << "with room for every pair, every photon is listed";
}

// A photon whose disc reaches several tiles takes its entries as one run: a capacity that ends
// inside the run keeps the tiles before it and still counts them all.
TEST_F(PhotonMappingTest, ACapacityInsideAPhotonsTilesKeepsItsFirstTilesAndCountsThemAll)
{
    SetPhotons({MakePhoton(glm::vec3(0.0f, 0.0f, -PLANE_DISTANCE), 0.5f, glm::vec3(1.0f))}, 1, 1);
    // Adds up the photons listed in the tiles, which equals the number of culling entries that
    // made it into the buffer.
    const auto listed = []
    {
        uint total = 0;
        for (uint count : ReadBack<uint>(PhotonMapping::s_photonTileCountBuffer, 0,
                                         PhotonMapping::s_photonTileCountBuffer.getElementCount()))
            total += count;
        return total;
    };
    ASSERT_EQ(resolve(), ERROR_CODE_NONE);
    // The number of tiles is measured in a first run with ample room, so the capacity for the
    // second run can be placed exactly one entry short.
    const uint tiles = ReadBack<uint>(PhotonMapping::s_photonCullingCountBuffer, 0, 1)[0];
    ASSERT_GE(tiles, 4u) << "the disc reaches four tiles or more";
    EXPECT_EQ(listed(), tiles);

    ASSERT_EQ(PhotonMapping::s_photonCullingBuffer.create(tiles - 1), ERROR_CODE_NONE);
    nextFrame();
    ASSERT_EQ(resolve(), ERROR_CODE_NONE);
    EXPECT_EQ(ReadBack<uint>(PhotonMapping::s_photonCullingCountBuffer, 0, 1)[0], tiles);
    // Losing one entry must cost one tile, not the photon's whole run.
    EXPECT_EQ(listed(), tiles - 1);
}

// update: point, spot and area lights add their photon counts (0 counts as 1) and ask for the
// acceleration structure; a directional light adds nothing and is logged once per process.
TEST_F(PhotonMappingTest, UpdateAddsPhotonCounts)
{
    struct LightCase
    {
        Light::Type type;
        uint photonCount;
    };
    const struct
    {
        const char* name;
        std::vector<LightCase> lights;
        uint maxPhotonCount;
        uint requestFlags;
    } cases[] = {
        {"point", {{Light::TYPE_POINT, 1000}}, 1000, 1},
        {"spot", {{Light::TYPE_SPOT, 250}}, 250, 1},
        {"area", {{Light::TYPE_AREA, 7}}, 7, 1},
        {"zero photons count one", {{Light::TYPE_POINT, 0}}, 1, 1},
        {"two lights add up", {{Light::TYPE_POINT, 100}, {Light::TYPE_SPOT, 2500}}, 2600, 1},
        {"directional", {{Light::TYPE_DIRECTIONAL, 1000}}, 0, 0},
        {"directional beside a spot", {{Light::TYPE_DIRECTIONAL, 1000}, {Light::TYPE_SPOT, 50}}, 50, 1},
    };
    for (const auto& c : cases)
    {
        // Scene and system are built anew for each case, so component lists of the case before
        // cannot add to the sums.
        std::optional<Scene> scene(std::in_place);
        std::optional<LightingSystem> system(std::in_place);
        for (const LightCase& lightCase : c.lights)
        {
            const ObjectRef<Light> light = scene->createObject<Light>();
            light.resolve()->m_lightType = lightCase.type;
            PhotonMapping* component = system->addComponent<PhotonMapping>(light);
            ASSERT_NE(component, nullptr) << c.name;
            component->m_photonCount = lightCase.photonCount;
        }
        // Both values are only added to by the components, so they are cleared by hand. The
        // components' updates are called directly, without the system's own update and whatever
        // else that does.
        system->m_requestFlags = 0;
        system->m_maxPhotonCount = 0;
        for (uint l = 0; l < system->m_lightComponents.m_count; ++l)
        {
            // There is one list per light. The cast holds because this test attaches no other type
            // of component.
            const ComponentList& list = system->m_lightComponents.m_data[l];
            for (uint k = 0; k < list.m_count; ++k)
                ASSERT_EQ(static_cast<PhotonMapping*>(list.m_entries[k].m_component)->update(*scene), ERROR_CODE_NONE)
                    << c.name;
        }
        EXPECT_EQ(system->m_maxPhotonCount, c.maxPhotonCount) << c.name;
        EXPECT_EQ(system->m_requestFlags, c.requestFlags) << c.name;
        // The system goes before the scene, as in the other fixtures, since its components refer
        // to lights of that scene.
        system.reset();
        scene.reset();
    }
}

// However many directional lights and frames, the refusal is logged once per process.
TEST_F(PhotonMappingTest, DirectionalLightsAreLoggedOnce)
{
    // A message given once per process may already have been used up by another test, such as the
    // directional cases of the update test, so the count is taken in a process of its own. The
    // returned string is the result: an empty one means success.
    TestSupport::ExpectInFreshProcess([] {
        Scene scene;
        LightingSystem system;
        LogCapture log;
        // Two lights over three frames make six refusals, enough to tell a message per process
        // from one per light or per frame.
        for (uint l = 0; l < 2; ++l)
        {
            const ObjectRef<Light> light = scene.createObject<Light>();
            light.resolve()->m_lightType = Light::TYPE_DIRECTIONAL;
            PhotonMapping* component = system.addComponent<PhotonMapping>(light);
            for (uint frame = 0; frame < 3; ++frame)
                if (!component || component->update(scene) != ERROR_CODE_NONE)
                    return std::string("update failed");
        }
        const size_t logged = log.count("Photon mapping isn't supported for directional lights (0x3: ");
        return logged == 1 ? std::string() : "logged " + std::to_string(logged) + " times\n";
    });
}

// The shared resources come back after Clear: a later gather works as the first did.
TEST_F(PhotonMappingTest, ResolveWorksAgainAfterClear)
{
    SetPhotons({MakePhoton({0.0f, 0.0f, -PLANE_DISTANCE}, 0.5f, glm::vec3(1.0f))}, 4, 1);
    ASSERT_EQ(resolve(), ERROR_CODE_NONE);
    ASSERT_EQ(PhotonMapping::Clear(), ERROR_CODE_NONE);
    EXPECT_EQ(PhotonMapping::s_diffuseBuffer.getTexture(), 0u);
    EXPECT_EQ(PhotonMapping::s_photonTileBuffer.getBuffer(), 0u);
    nextFrame();
    // Needed before the resolve: without the resources it would return success and do nothing, and
    // the check for light at the centre would fail.
    ASSERT_EQ(PhotonMapping::EnsureFrameResources(), ERROR_CODE_NONE);
    ASSERT_EQ(resolve(), ERROR_CODE_NONE);
    const std::vector<float> texels = ReadTexture(PhotonMapping::s_diffuseBuffer, SIZE, SIZE, 4);
    EXPECT_GT(texels[(size_t(SIZE / 2) * SIZE + SIZE / 2) * 4], 0.0f);
}

// A frame whose tile lists need more than one storage block is refused with code 7 before
// anything is made again: the last size's diffuse buffer, denoiser and tile buffers stay the very
// objects they were, the gather of that frame is refused without marking the diffuse target, and
// back at the old size the gather runs on them as before.
TEST_F(PhotonMappingTest, AFrameTooLargeForTheTileListsKeepsTheResourcesItHad)
{
    const uint64 limit = GetMaxStorageBlockSize();
    ASSERT_GT(limit, 0u);
    // The limit depends on the device, so the size is searched for: 1920 x 1080 needs 33724 * 512
    // * 4 = 69066752 bytes, and the width grows by 160 at a ratio of 16 to 9 until the lists no
    // longer fit. The product is formed in 64 bits so that it cannot wrap around.
    uint width = 1920, height = 1080;
    const auto tileBytes = [](uint w, uint h) {
        const glm::uvec2 quarter = Lighting::Internal::DeinterleavedGeometryBuffer::GetQuarterSize(w, h);
        return uint64(PhotonMapping::GetPhotonTileCount(quarter.x, quarter.y)) * PhotonMapping::MAX_PHOTON_PER_TILE * 4;
    };
    while (tileBytes(width, height) <= limit && width < 16384)
    {
        width += 160;
        height = width * 9 / 16;
    }
    // The search stops at a width of 16384; if the device's limit still holds the lists then, the
    // test fails here instead of continuing with a size that proves nothing.
    ASSERT_GT(tileBytes(width, height), limit) << width << "x" << height;

    // Object names show whether something was recreated, widths and counts whether it was resized.
    // Each is read through a function, so the same table can be asked before, during and after the
    // change.
    const struct
    {
        const char* name;
        uint (*object)();
    } kept[] = {
        {"diffuse buffer", [] { return PhotonMapping::s_diffuseBuffer.getTexture(); }},
        {"denoiser history", [] { return PhotonMapping::s_giDenoiser.m_historyBuffer.getTexture(); }},
        {"tile buffer", [] { return PhotonMapping::s_photonTileBuffer.getBuffer(); }},
        {"tile count buffer", [] { return PhotonMapping::s_photonTileCountBuffer.getBuffer(); }},
        {"culling buffer", [] { return PhotonMapping::s_photonCullingBuffer.getBuffer(); }},
        {"diffuse width", [] { return PhotonMapping::s_diffuseBuffer.m_width; }},
        {"tile count", [] { return PhotonMapping::s_photonTileCountBuffer.getElementCount(); }},
        {"history width", [] { return PhotonMapping::s_giDenoiser.m_historyBuffer.m_width; }},
    };
    std::vector<uint> before;
    for (const auto& k : kept)
        before.push_back(k.object());

    // Only the size the passes read from the G-buffer grows: the other targets stay small.
    Texture2D& color = GeometryBuffer::Get(GBUFFER_COLOR);
    // Kept so that the colour target can be restored in the same format at the end.
    const TexelFormat colorFormat = color.getTexelFormat();
    ASSERT_EQ(color.create(width, height, colorFormat), ERROR_CODE_NONE);
    {
        LogCapture log;
        EXPECT_EQ(PhotonMapping::EnsureFrameResources(), ERROR_CODE_OUT_OF_MEMORY);
        EXPECT_EQ(log.count("more than the " + std::to_string(limit) + " bytes of a storage block"), 1u);
        SetPhotons({MakePhoton({0.0f, 0.0f, -PLANE_DISTANCE}, 0.5f, glm::vec3(1.0f))}, 4, 1);
        // The photons are valid, so the refusal comes from the resources, which still have the old
        // frame's size.
        EXPECT_NE(resolve(), ERROR_CODE_NONE);
    }
    EXPECT_EQ(GeometryBuffer::s_bufferRequests[GBUFFER_DIFFUSE], 0u);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(kept[i].object(), before[i]) << kept[i].name;

    ASSERT_EQ(color.create(SIZE, SIZE, colorFormat), ERROR_CODE_NONE);
    ASSERT_EQ(PhotonMapping::EnsureFrameResources(), ERROR_CODE_NONE);
    // Equal names after the return show that EnsureFrameResources recognised the old size and made
    // nothing again.
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(kept[i].object(), before[i]) << kept[i].name << " after the way back";
    ASSERT_EQ(resolve(), ERROR_CODE_NONE);
    const std::vector<float> texels = ReadTexture(PhotonMapping::s_diffuseBuffer, SIZE, SIZE, 4);
    EXPECT_GT(texels[(size_t(SIZE / 2) * SIZE + SIZE / 2) * 4], 0.0f);
}

// Ray buffers that no storage block holds are refused with code 7 and the ones there stay.
TEST_F(PhotonMappingTest, RayBuffersPastTheStorageBlockAreRefused)
{
    // A small set that fits, made first so that there is something the refused requests could
    // wrongly replace.
    ASSERT_EQ(PhotonMapping::EnsureRayBuffers(64), ERROR_CODE_NONE);
    const uint rays = PhotonMapping::s_rayBuffers[0].getBuffer();
    const uint64 limit = GetMaxStorageBlockSize();
    ASSERT_GT(limit, 0u);
    // The smallest number of rays that is too large: the whole rays that fit, plus one.
    const uint64 overLimit = limit / sizeof(Raytracing::Ray) + 1;
    // The first count is held to 32 bits before the cast. The second is the largest possible,
    // whose size in bytes does not fit into 32 bits, so a product formed in that width would wrap
    // to a smaller number and might be accepted.
    for (const uint count : {uint(std::min<uint64>(overLimit, 0xFFFFFFFFu)), 0xFFFFFFFFu})
    {
        LogCapture log;
        EXPECT_EQ(PhotonMapping::EnsureRayBuffers(count), ERROR_CODE_OUT_OF_MEMORY) << count;
        EXPECT_EQ(PhotonMapping::s_rayBuffers[0].getBuffer(), rays) << count;
        EXPECT_EQ(PhotonMapping::s_rayBuffers[0].getElementCount(), 64u) << count;
    }
}

// A read-back count past what one storage block holds grows the culling buffer to the block and
// no further: the following frames keep the very buffer, their surplus entries dropped.
TEST_F(PhotonMappingTest, TheCullingBufferStopsGrowingAtTheStorageBlock)
{
    const uint64 limit = GetMaxStorageBlockSize();
    ASSERT_GT(limit, 0u);
    // The expected ceiling is the number of whole entries in a storage block, with the block
    // itself taken as no larger than 32 bits of bytes.
    const uint blockCapacity = uint(std::min<uint64>(limit, 0xFFFFFFFFu) / sizeof(PhotonMapping::CullingEntry));
    SetPhotons({MakePhoton({0.0f, 0.0f, -PLANE_DISTANCE}, 0.5f, glm::vec3(1.0f))}, 4, 1);
    // One resolve per frame pool lets the read-back slots go through ordinary use before their
    // contents are replaced below.
    for (uint frame = 0; frame < FRAME_POOL_COUNT; ++frame)
    {
        ASSERT_EQ(resolve(), ERROR_CODE_NONE) << frame;
        nextFrame();
    }
    // Every slot claims more entries than 32 bits of bytes could hold.
    const uint claimed = 0xF0000000u;
    // Writes the claim into the slots as if the GPU had counted that much. Half as much again
    // would be 6039797760, which is past 32 bits, so the growth has to be limited before it is
    // narrowed. glFinish makes sure that the values have arrived before the resolve looks at them.
    for (StorageBuffer<uint>& slot : PhotonMapping::s_asyncReadbackBuffers)
        glClearNamedBufferData(slot.getBuffer(), GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &claimed);
    glFinish();

    LogCapture log;
    ASSERT_EQ(resolve(), ERROR_CODE_NONE);
    EXPECT_EQ(PhotonMapping::s_photonCullingBuffer.getElementCount(), blockCapacity);
    const uint grown = PhotonMapping::s_photonCullingBuffer.getBuffer();
    for (uint frame = 0; frame < 2; ++frame)
    {
        nextFrame();
        // The claim is written again for each frame, because a resolve may have put a true count
        // into a slot in the meantime.
        for (StorageBuffer<uint>& slot : PhotonMapping::s_asyncReadbackBuffers)
            glClearNamedBufferData(slot.getBuffer(), GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &claimed);
        glFinish();
        ASSERT_EQ(resolve(), ERROR_CODE_NONE) << frame;
        // An unchanged buffer name shows that a claim above the ceiling does not lead to a new
        // buffer of the same size in each frame.
        EXPECT_EQ(PhotonMapping::s_photonCullingBuffer.getBuffer(), grown) << frame;
    }
    // Logged once per process: an earlier growth in this process may have said it already.
    EXPECT_LE(log.count("Performance warning: re-allocating required photon culling storage"), 1u);
    const std::vector<float> texels = ReadTexture(PhotonMapping::s_diffuseBuffer, SIZE, SIZE, 4);
    EXPECT_GT(texels[(size_t(SIZE / 2) * SIZE + SIZE / 2) * 4], 0.0f) << "the one photon is still gathered";
}
