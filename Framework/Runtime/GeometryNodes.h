#pragma once

#include "Runtime/Node.h"
#include "Scene.h"

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <vector>

namespace Geometry
{
    class GeometrySystem;
    class ProceduralMeshGenerator;
    class TerrainMeshGenerator;
}

namespace Runtime
{
    // The base of the geometry family's entity nodes: meshes with one instance each, placed by
    // the node's own transform and a linked transform node, drawn with a linked material node's
    // material. The node alone creates and destroys every object of its lists.
    class GeometryEntityNodeBase : public NodeBase
    {
    public:
        enum : uint
        {
            // Creation was attempted since the last release.
            GEOMETRY_OBJECTS_CREATED = 1,
        };

        // A node type's way of making its meshes: it appends them to m_meshObjects (none, or
        // handles that do not resolve, are fine).
        using CreationStep = void (*)(GeometryEntityNodeBase& node, APIBase& api);

        explicit GeometryEntityNodeBase(const TypeRecord* type);
        // For types that hand over a link list of their own.
        GeometryEntityNodeBase(const TypeRecord* type, NodeRefBase* links);
        ~GeometryEntityNodeBase();

        void registerProperties();
        // The creation step of the nodes whose single mesh starts empty and is filled by others.
        static void CreateEmptyMesh(GeometryEntityNodeBase& node, APIBase& api);
        // The per-frame object update that every geometry entity type runs with its creation step.
        void updateObjects(APIBase& api, CreationStep create);
        // Destroys every object the node owns; the lists keep their storage.
        void releaseObjects();

        // Appends the instance handles of every linked geometry entity node, in link order; a
        // stale handle comes along with identifier 0. Other links are skipped.
        static void AppendLinkedInstances(APIBase& api, const NodeRefBase& links, std::vector<ObjectRef<Instance>>& out);
        // Shows the count with a separator between thousands, read-only.
        static bool EditTriangleCount(APIBase& api, void* value, void* userData);

        uint m_objectCreated = 0;
        Scene* m_objectScene = nullptr;
        std::vector<ObjectRef<Mesh>> m_meshObjects;
        std::vector<ObjectRef<Instance>> m_instanceObjects;
        std::vector<ObjectRef<Material>> m_ownMaterials;
        ObjectRef<Animation> m_animation;
        float m_animationTime = 0.0f;
        std::vector<glm::mat4> m_meshMatrices;
        std::vector<ObjectRef<Material>> m_meshMaterials;
        bool m_isRaytraced = true;
        bool m_isShadowCaster = true;
        bool m_isStochasticDissolve = true;
        uint m_triangleCount = 0;
        glm::vec3 m_translate{0.0f};
        // Degrees.
        glm::vec3 m_rotate{0.0f};
        glm::vec3 m_scale{1.0f};
        NodeRef<NODE_SYSTEM_SCENE> m_transform{NODE_REF_MODE_SINGLE};
        NodeRef<NODE_SYSTEM_SHADING> m_material{NODE_REF_MODE_SINGLE};

    protected:
        // The first mesh's bounds: those of the linked scene entity node, [-1, 1] without one.
        void applyLinkedBounds(const APIBase& api, const NodeRefBase& boundingBox);

    private:
        void updateMaterials(APIBase& api);
    };

    // One primitive mesh: a box, a sphere or a plane.
    class ShapeNode : public GeometryEntityNodeBase
    {
    public:
        enum Shape : int
        {
            SHAPE_BOX = 0,
            SHAPE_SPHERE = 1,
            SHAPE_PLANE = 2,
        };

        ShapeNode();

        void update(APIBase& api) override;

        static bool EditShape(APIBase& api, void* value, void* userData);

        Shape m_shape = SHAPE_SPHERE;
        int m_builtShape = 3;
        uint m_sphereRingCount = 32;
        uint m_sphereSegmentCount = 64;
        uint m_planeTessellationFactor = 48;
        uint m_builtSphereRingCount = 0;
        uint m_builtSphereSegmentCount = 0;
        uint m_builtPlaneTessellationFactor = 0;
    };

    // An empty mesh whose bounds mark a place that other nodes target.
    class EmptyGeometryNode : public GeometryEntityNodeBase
    {
    public:
        EmptyGeometryNode();
        ~EmptyGeometryNode();

        void update(APIBase& api) override;

        NodeRefBase m_links{NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE_ALT};
        NodeRef<NODE_SYSTEM_SCENE> m_boundingBox{NODE_REF_MODE_SINGLE};
    };

    // One mesh that the geometry system fills with the surface of a linked SDF node's field,
    // sampled on a grid over the mesh's bounds.
    class ProceduralMeshNode : public GeometryEntityNodeBase
    {
    public:
        ProceduralMeshNode();
        ~ProceduralMeshNode();

        void update(APIBase& api) override;

        bool m_smoothNormals = true;
        bool m_cacheTriangles = false;
        float m_isoSurfaceThreshold = 0.0f;
        // The system the generator was attached in, null while detached; the generator is null
        // when the attachment failed, which is not retried while the system stays.
        Geometry::GeometrySystem* m_system = nullptr;
        Geometry::ProceduralMeshGenerator* m_generator = nullptr;
        glm::uvec3 m_gridResolution{128u};
        NodeRef<NODE_SYSTEM_SCENE> m_boundingBox{NODE_REF_MODE_SINGLE};
        NodeRef<NODE_SYSTEM_PROCEDURALS> m_sdf{NODE_REF_MODE_SINGLE};

    private:
        void attach(APIBase& api);
        // Gives the generator up: the system deletes it in its next update.
        void detach();

        // Where the system keeps the generator: its mesh's global id and its last seen position.
        uint m_generatorListId = 0;
        uint m_generatorPosition = 0;
    };

    // One mesh that the geometry system fills with a terrain refined around the camera, its
    // elevation from a linked texture node and a chain of generator nodes. It has no transform
    // link: its placement comes from its own translation, rotation and scale.
    class TerrainNode : public GeometryEntityNodeBase
    {
    public:
        TerrainNode();
        ~TerrainNode();

        void update(APIBase& api) override;

        // An integer entry; a negative one is taken as 0.
        static bool EditMaxLodCount(APIBase& api, void* value, void* userData);

        uint m_maxLodCount = 5;
        float m_lodThreshold = 1.0f;
        float m_heightScale = 1.0f;
        bool m_useDetailedNormals = true;
        NodeRef<NODE_SYSTEM_TEXTURING> m_texture{NODE_REF_MODE_SINGLE};
        NodeRef<NODE_SYSTEM_GENERATORS> m_generators{NODE_REF_MODE_MULTIPLE};
        std::vector<NodeBase*> m_generatorNodes;
        // The system the generator was attached in, null while detached; the generator is null
        // when the attachment failed, which is not retried while the system stays.
        Geometry::GeometrySystem* m_system = nullptr;
        Geometry::TerrainMeshGenerator* m_generator = nullptr;

    private:
        void attach(APIBase& api);
        // Gives the generator up: the system deletes it in its next update.
        void detach();

        uint m_generatorListId = 0;
        uint m_generatorPosition = 0;
    };

    // Registers its properties and makes nothing.
    class MetaballNode : public GeometryEntityNodeBase
    {
    public:
        MetaballNode();

        NodeRef<NODE_SYSTEM_PARTICLES> m_particles{NODE_REF_MODE_MULTIPLE};
    };
}

REFLECT_TYPE(Runtime::GeometryEntityNodeBase, "Runtime::GeometryEntityNodeBase");
REFLECT_TYPE(Runtime::ShapeNode, "Runtime::ShapeNode");
REFLECT_TYPE(Runtime::ShapeNode::Shape, "Runtime::ShapeNode::Shape");
REFLECT_TYPE(Runtime::EmptyGeometryNode, "Runtime::EmptyGeometryNode");
REFLECT_TYPE(Runtime::TerrainNode, "Runtime::TerrainNode");
REFLECT_TYPE(Runtime::MetaballNode, "Runtime::MetaballNode");
REFLECT_TYPE(Runtime::ProceduralMeshNode, "Runtime::ProceduralMeshNode");
