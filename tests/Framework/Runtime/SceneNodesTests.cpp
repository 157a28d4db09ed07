/*
 * Runs transform, bounding box and empty geometry nodes on their own, calling update by hand and
 * reading the scene objects the nodes then hold. An update reads the objects of linked nodes, so a
 * linked node has to be updated before the one that links to it. Transforms feed boxes and
 * instances, a box can set the bounds of an empty node's mesh, and an empty node's instances can
 * in turn size a box. Matrices are taken apart into translation and scale where rounding makes an
 * exact comparison unsuitable.
 */
#include "../ContainerTestSupport.h"
#include "NodeFamilyTestSupport.h"

#include "MatrixComposition.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/SceneNodes.h"

#include <glm/gtc/matrix_access.hpp>
#include <glm/gtc/matrix_transform.hpp>

using namespace Runtime;
using TestSupport::LogCapture;
using SceneNodes = TestSupport::NodeFamilyTest;

namespace
{
    glm::vec3 Translation(const glm::mat4& m)
    {
        // glm stores matrices by column, so the fourth column holds the translation.
        return glm::vec3(m[3]);
    }

    glm::vec3 Scale(const glm::mat4& m)
    {
        // The lengths of the first three columns give the scale whatever the rotation, but the
        // sign is lost: a scale of -2 reads as 2.
        return glm::vec3(glm::length(glm::vec3(m[0])), glm::length(glm::vec3(m[1])), glm::length(glm::vec3(m[2])));
    }

    void ExpectNear(const glm::vec3& actual, const glm::vec3& expected, const char* what)
    {
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(actual[i], expected[i], 1e-5f) << what << " [" << i << "]";
    }
}

TEST_F(SceneNodes, TransformWritesItsMatrixAndRemakesItsObjectAfterADisable)
{
    TransformNode& node = add<TransformNode>(1);
    node.update(m_api);
    const Transform* transform = node.m_object.resolve();
    ASSERT_NE(transform, nullptr);
    EXPECT_EQ(transform->m_worldMatrix, glm::mat4(1.0f));

    node.m_translate = {1.0f, 2.0f, 3.0f};
    node.m_rotate = {0.0f, 90.0f, 0.0f};
    node.m_scale = {2.0f, 2.0f, 2.0f};
    node.update(m_api);
    EXPECT_EQ(node.m_object.resolve()->m_worldMatrix,
              RecomposeMatrixFromComponents(node.m_translate, node.m_rotate, node.m_scale));

    // The handle is copied because the node's own one is replaced when the object is made again.
    const ObjectRef<Transform> first = node.m_object;
    node.m_isEnabled = false;
    node.update(m_api);
    EXPECT_FALSE(first.isValid());
    EXPECT_EQ(m_api.m_scene.m_transforms.m_count, 0u);
    node.m_isEnabled = true;
    node.update(m_api);
    ASSERT_TRUE(node.m_object.isValid());
    // A new id keeps the old handle from resolving to the new object, even if the pool hands out
    // the same place.
    EXPECT_NE(node.m_object.m_id, first.m_id);
}

TEST_F(SceneNodes, TransformPoolFullIsLoggedOnce)
{
    LogCapture log;
    std::vector<ObjectRef<Transform>> filler;
    // Transforms are made until the pool returns an invalid handle, so the node added afterwards
    // finds no room.
    for (;;)
    {
        const ObjectRef<Transform> handle = m_api.m_scene.createObject<Transform>();
        if (!handle.isValid())
            break;
        filler.push_back(handle);
    }
    TransformNode& node = add<TransformNode>(1);
    node.update(m_api);
    // The second update fails like the first, yet the message count below has to stay at one.
    node.update(m_api);
    EXPECT_FALSE(node.m_object.isValid());
    EXPECT_EQ(log.count("Unable to create new transform object for node `Transform' (0x7: Out of memory)"), 1u);
}

// The empty node's instance spans (0, 0, 0) to (2, 4, 6): its mesh bounds are the cube from -1
// to 1, placed by its own translation and scale.
TEST_F(SceneNodes, BoundingBoxFitsTheLinkedInstances)
{
    struct Case
    {
        const char* name;
        bool linked;
        float boxSize;
        glm::vec3 translate;
        glm::vec3 expectedTranslation;
        glm::vec3 expectedScale;
    };
    const Case cases[] = {
        {"no link, defaults", false, 1.0f, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}},
        {"no link, box size 2", false, 2.0f, {1, 0, 0}, {1, 0, 0}, {2, 2, 2}},
        {"linked", true, 1.0f, {0, 0, 0}, {1, 2, 3}, {1, 2, 3}},
        {"linked, box size 2", true, 2.0f, {0, 0, 0}, {1, 2, 3}, {2, 4, 6}},
        {"linked, moved", true, 1.0f, {1, 0, 0}, {2, 2, 3}, {1, 2, 3}},
    };
    EmptyGeometryNode& empty = add<EmptyGeometryNode>(1);
    empty.m_translate = {1.0f, 2.0f, 3.0f};
    empty.m_scale = {1.0f, 2.0f, 3.0f};
    // The box reads the instance this update makes, so it has to run before the loop.
    empty.update(m_api);
    BoundingBoxNode& box = add<BoundingBoxNode>(2);
    for (const Case& c : cases)
    {
        // The cases share one box node, so the link of the case before is dropped first.
        box.m_meshes.clear();
        if (c.linked)
            link(box, "m_meshes", 1);
        box.m_boxSize = c.boxSize;
        box.m_translate = c.translate;
        box.update(m_api);
        const glm::mat4& matrix = box.m_object.resolve()->m_worldMatrix;
        // In "linked, moved" the instance's centre (1, 2, 3) plus the node's own (1, 0, 0) gives
        // (2, 2, 3). The box size multiplies the half extents and leaves the centre alone.
        ExpectNear(Translation(matrix), c.expectedTranslation, c.name);
        ExpectNear(Scale(matrix), c.expectedScale, c.name);
    }

    // A node whose link is not a geometry node, or a geometry node without instances, adds nothing.
    box.m_meshes.clear();
    // Id 2 is the box itself, which serves as the link that is not a geometry node.
    link(box, "m_meshes", 2);
    add<MetaballNode>(3);
    link(box, "m_meshes", 3);
    box.m_boxSize = 1.0f;
    box.m_translate = glm::vec3(0.0f);
    box.update(m_api);
    EXPECT_EQ(box.m_object.resolve()->m_worldMatrix, glm::mat4(1.0f));
}

TEST_F(SceneNodes, EmptyNodeTakesTheBoundsOfItsBoundingBox)
{
    EmptyGeometryNode& target = add<EmptyGeometryNode>(1);
    target.update(m_api);
    ASSERT_EQ(target.m_meshObjects.size(), 1u);
    // The pointer is kept across the later update: the bounds are rewritten in this same mesh.
    const Mesh* mesh = target.m_meshObjects[0].resolve();
    EXPECT_EQ(mesh->m_boundsMin, glm::vec3(-1.0f));
    EXPECT_EQ(mesh->m_boundsMax, glm::vec3(1.0f));
    EXPECT_EQ(target.m_instanceObjects[0].resolve()->m_flags & Instance::INSTANCE_FLAG_UNLINKED, 0u);

    BoundingBoxNode& box = add<BoundingBoxNode>(2);
    box.m_translate = {1.0f, 2.0f, 3.0f};
    box.m_scale = {1.0f, 2.0f, 3.0f};
    box.update(m_api);
    link(target, "m_boundingBox", 2);
    target.update(m_api);
    // The corners are the box's centre minus and plus its scale: 1 - 1 = 0 and 1 + 1 = 2 in x, 3 -
    // 3 = 0 and 3 + 3 = 6 in z.
    ExpectNear(mesh->m_boundsMin, glm::vec3(0.0f), "minimum");
    ExpectNear(mesh->m_boundsMax, glm::vec3(2.0f, 4.0f, 6.0f), "maximum");
}

// A cloned instance is fitted through its clones: the source, which its mark hides, adds nothing.
// The empty node's instance spans (0, 0, 0) to (2, 4, 6) under a transform at (10, 0, 0), and the
// affector moves its one clone by (0, 5, 0).
TEST_F(SceneNodes, BoundingBoxFitsTheClonesOfACloneInstance)
{
    TransformNode& place = add<TransformNode>(3);
    place.m_translate = {10.0f, 0.0f, 0.0f};
    place.update(m_api);
    EmptyGeometryNode& empty = add<EmptyGeometryNode>(1);
    empty.m_translate = {1.0f, 2.0f, 3.0f};
    empty.m_scale = {1.0f, 2.0f, 3.0f};
    link(empty, "m_transform", 3);
    empty.update(m_api);
    auto* affector = m_api.m_cloningSystem.addComponent<Cloning::TransformAffector>(place.m_object);
    ASSERT_NE(affector, nullptr);
    affector->m_matrix = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 5.0f, 0.0f));
    // This update makes the clone and hides the source, so it has to come before the box is
    // fitted.
    ASSERT_EQ(m_api.m_cloningSystem.update(m_api.m_scene, 0.0f), ERROR_CODE_NONE);
    ASSERT_TRUE(empty.m_instanceObjects[0].resolve()->m_flags & Instance::INSTANCE_FLAG_HIDDEN);

    BoundingBoxNode& box = add<BoundingBoxNode>(2);
    link(box, "m_meshes", 1);
    box.update(m_api);
    const glm::mat4& matrix = box.m_object.resolve()->m_worldMatrix;
    // The centre is (1, 2, 3) + (10, 0, 0) + (0, 5, 0). Were the source counted too, y would span
    // 0 to 9 and its centre would be 4.5 instead of 7.
    ExpectNear(Translation(matrix), glm::vec3(11.0f, 7.0f, 3.0f), "centre");
    ExpectNear(Scale(matrix), glm::vec3(1.0f, 2.0f, 3.0f), "half extents");
}
