/*
 * Turns geometry nodes into scene objects: meshes, one instance for each mesh and, for one kind of
 * material link, private material copies. The update methods here hand a creation step to
 * updateObjects, which runs it once, keeps the handles and afterwards only rewrites matrices,
 * materials, flags and the triangle count. releaseObjects destroys those objects and clears the
 * created flag, so a changed shape, a new scene or a disabled node leads to a rebuild. The
 * procedural mesh and the terrain also own a generator in the geometry system, reached through
 * GeneratorSlot, and copy their settings into it once the scene objects exist.
 */
#include "Runtime/GeometryNodes.h"

#include "Editing/Editing.h"
#include "Geometry/GeometrySystem.h"
#include "Geometry/MeshGenerators.h"
#include "MatrixComposition.h"
#include "Rendering/RenderPass.h"
#include "Runtime/GeneratorNodeBase.h"
#include "Runtime/Runtime.h"
#include "Runtime/NodeFamilies.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingNodes.h"
#include "Runtime/SharedEditors.h"

#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace Runtime
{
    namespace
    {
        constexpr const char* TRANSFORM_GROUP = "Transform properties";
        constexpr const char* SHAPE_GROUP = "Shape properties";

        // Where a node's mesh generator lives: the system it was attached in (null while
        // detached), the generator (null when the attachment failed, which is not retried while
        // the system stays), and its mesh's global id and last seen position in the system.
        template <typename T>
        struct GeneratorSlot
        {
            // References to the node's own fields: a slot is built as a temporary for one call,
            // and what it writes stays in the node.
            Geometry::GeometrySystem*& m_system;
            T*& m_generator;
            uint& m_listId;
            uint& m_position;
            const void* m_owner;

            // Whether the system still holds the generator as the owner's.
            bool holds() const
            {
                // The order matters: the generator may already have been deleted by the system, so
                // its owner is read only after the lists have confirmed that the pointer is still
                // in them. The owner check then rules out a generator that belongs to another
                // node.
                return m_system &&
                       System::ListsHoldComponent(m_system->m_generatorLists, m_listId, m_generator, m_position) &&
                       m_generator->m_owner == m_owner;
            }

            void attach(Geometry::GeometrySystem& system, const ObjectRef<Mesh>& mesh)
            {
                // Called in every update, so the usual case is that the node is already attached
                // here and nothing is created.
                if (m_system == &system)
                {
                    // A generator the system deleted on its own is forgotten, never written.
                    if (m_generator && !holds())
                        m_generator = nullptr;
                    // Returning with a null generator is deliberate: neither a failed creation nor
                    // a generator the system deleted leads to a new one until detach() has reset
                    // the system or another system is passed.
                    return;
                }
                // Another system's generator is not ours to touch any more: that system may be
                // gone, and its mesh went with the old scene.
                m_system = &system;
                // The system is stored before this call, so a null result is remembered as an
                // attempt already made.
                m_generator = system.addComponent<T>(mesh);
                if (!m_generator)
                    return;
                // The owner written here is what holds() compares later; without it the node would
                // not recognise its own generator.
                m_generator->m_owner = m_owner;
                m_listId = mesh.resolve()->m_id;
                m_position = uint(m_generator->m_priority);
            }

            // Gives the generator up: the system deletes it in its next update.
            void detach()
            {
                // holds() needs m_system, so the check comes before both fields are reset. A
                // generator the system no longer holds is dropped without being touched.
                if (m_generator && holds())
                    m_generator->release();
                m_generator = nullptr;
                // With the system null, the next attach() creates a new generator even in the same
                // system, and a second detach() does nothing.
                m_system = nullptr;
            }
        };

        // The linked node of a single-link list when it has a node object of the kind and system.
        NodeBase* FindLinkedEntity(const APIBase& api, const NodeRefBase& link, NodeSystem system)
        {
            // Only the first link counts. An empty list, an unknown node, a record without an
            // object and a node of another kind or system all give null, and the callers rest
            // their static_casts on that check.
            if (link.getCount() == 0)
                return nullptr;
            const Node* record = api.findNode(link.getLink(0));
            NodeBase* node = record ? record->m_object : nullptr;
            if (!node || node->m_kind != NODE_KIND_ENTITY || node->m_system != system)
                return nullptr;
            return node;
        }

        void LogCreationFailure(const char* what, const char* name)
        {
            LOG_MESSAGE("Unable to create new %s object(s) for node `%s' (0x%x: %s)", what, name,
                        ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
        }

        // The lookup runs once, at the first call, and the index is kept for the rest of the
        // process; a pass order that changed later would not be noticed.
        uint DefaultRenderPassIndex()
        {
            static const int s_index = FindRenderPassIndex(TypeRecordOf<Rendering::DefaultRenderPass>());
            return uint(s_index);
        }

        void CreateShapeMesh(GeometryEntityNodeBase& base, APIBase& api)
        {
            // The cast holds because ShapeNode::update is the one place that passes this function
            // as a creation step.
            ShapeNode& node = static_cast<ShapeNode&>(base);
            ObjectRef<Mesh> mesh;
            switch (node.m_shape)
            {
            case ShapeNode::SHAPE_BOX:
                mesh = Scene::CreateCubeMesh(api.m_scene);
                break;
            case ShapeNode::SHAPE_SPHERE:
                mesh = Scene::CreateSphereMesh(api.m_scene, node.m_sphereRingCount, node.m_sphereSegmentCount);
                break;
            case ShapeNode::SHAPE_PLANE:
                mesh = Scene::CreatePlaneMesh(api.m_scene, node.m_planeTessellationFactor);
                break;
            default:
                break;
            }
            // An unknown shape or a failed creation still adds its empty handle. updateObjects
            // needs it to tell a failure, which it logs, from a step that made no mesh at all.
            node.m_meshObjects.push_back(mesh);
        }
    }

    GeometryEntityNodeBase::GeometryEntityNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_ENTITY, NODE_SYSTEM_GEOMETRY)
    {
        registerProperties();
    }

    GeometryEntityNodeBase::GeometryEntityNodeBase(const TypeRecord* type, NodeRefBase* links)
        : NodeBase(type, NODE_KIND_ENTITY, NODE_SYSTEM_GEOMETRY, links)
    {
        registerProperties();
    }

    GeometryEntityNodeBase::~GeometryEntityNodeBase()
    {
        // Runs after the derived destructors, so a node with a generator has to detach it in its
        // own destructor, while its fields still exist and the mesh has not been destroyed.
        releaseObjects();
        m_material.clear();
        m_transform.clear();
    }

    void GeometryEntityNodeBase::registerProperties()
    {
        registerProperty("m_isRaytraced", &m_isRaytraced);
        registerProperty("m_isShadowCaster", &m_isShadowCaster);
        registerProperty("m_isStochasticDissolve", &m_isStochasticDissolve);
        registerProperty("m_triangleCount", &m_triangleCount);
        registerProperty("m_translate", &m_translate);
        registerProperty("m_rotate", &m_rotate);
        registerProperty("m_scale", &m_scale);
        registerProperty("m_transform", &m_transform);
        registerProperty("m_material", &m_material);
        Describe(*this, "m_isRaytraced", "Whether this piece of geometry should be raytraced.");
        Describe(*this, "m_isShadowCaster", "Whether this piece of geometry casts shadows.");
        Describe(*this, "m_isStochasticDissolve", "Whether this piece of geometry uses stochastic alpha dissolve.");
        Describe(*this, "m_triangleCount",
                 "The number of triangles making up the geometry.\r\n\r\nNote this doesn't account for procedural "
                 "displacement.");
        Describe(*this, "m_translate", "The amount of translation for this piece of geometry.", TRANSFORM_GROUP);
        Describe(*this, "m_rotate", "The amount of rotation (in degrees) to be applied.", TRANSFORM_GROUP);
        Describe(*this, "m_scale", "The amount of scaling for this piece of geometry.", TRANSFORM_GROUP);
        Describe(*this, "m_transform", "The transform operation to be applied to this piece\r\nof geometry.");
        Describe(*this, "m_material", "The material to be used for this piece of geometry.");
        // The count is a result that the updates overwrite, so its editor only prints it and never
        // reports a change.
        NodeProperty& triangleCount = *findProperty("m_triangleCount");
        triangleCount.m_customEdit = &EditTriangleCount;
        triangleCount.m_flags |= PROPERTY_FLAG_TRANSIENT;
    }

    // Appends without clearing, so the caller decides what the list starts with. A node linked
    // twice contributes its instances twice, and links to anything but geometry nodes are passed
    // over.
    void GeometryEntityNodeBase::AppendLinkedInstances(APIBase& api, const NodeRefBase& links,
                                                       std::vector<ObjectRef<Instance>>& out)
    {
        for (uint i = 0; i < links.getCount(); ++i)
        {
            const Node* record = api.findNode(links.getLink(i));
            const NodeBase* node = record ? record->m_object : nullptr;
            if (!node || node->m_kind != NODE_KIND_ENTITY || node->m_system != NODE_SYSTEM_GEOMETRY)
                continue;
            // A copy of a stale handle keeps the pool with an empty id.
            for (const ObjectRef<Instance>& instance : static_cast<const GeometryEntityNodeBase*>(node)->m_instanceObjects)
                out.push_back(instance);
        }
    }

    // Creation step for nodes that need exactly one mesh without a shape of their own: the empty
    // uses it as a carrier of bounds, the procedural mesh and the terrain as the target of their
    // generator.
    void GeometryEntityNodeBase::CreateEmptyMesh(GeometryEntityNodeBase& node, APIBase& api)
    {
        node.m_meshObjects.push_back(api.m_scene.createObject<Mesh>(nullptr));
    }

    // Runs in two parts: the creation of meshes and instances, done once until the next
    // releaseObjects, and the rewriting of their state, done every time. Callers can rely on
    // m_meshObjects being empty afterwards when the node is disabled or creation failed.
    void GeometryEntityNodeBase::updateObjects(APIBase& api, CreationStep create)
    {
        Scene& scene = api.m_scene;
        // Has to come before m_objectScene is overwritten, because releaseObjects destroys the
        // objects in the scene stored there. In the first update that scene is null and only the
        // counters are reset.
        if (m_objectScene != &scene)
            releaseObjects();
        m_objectScene = &scene;
        if (!m_isEnabled)
        {
            // This also clears the created flag, so enabling the node again runs the creation step
            // from the start.
            releaseObjects();
            return;
        }

        if (!(m_objectCreated & GEOMETRY_OBJECTS_CREATED))
        {
            create(*this, api);
            // Taken before the empty handles are erased: one failed mesh gives a list of one, then
            // of none, and is logged, while a step that added nothing stays silent. If some of
            // several meshes survive, nothing is logged.
            const bool madeAny = !m_meshObjects.empty();
            std::erase_if(m_meshObjects, [](const ObjectRef<Mesh>& mesh) { return !mesh.isValid(); });
            if (madeAny && m_meshObjects.empty())
                LogCreationFailure("mesh", m_displayName);

            const bool hadMeshes = !m_meshObjects.empty();
            m_instanceObjects.reserve(m_meshObjects.size());
            // The index advances only on success, because erasing a mesh moves the next one into
            // its place. With meshes A, B and C and no instance for B, the lists end as A, C and
            // their two instances, so equal indices still belong together.
            for (size_t i = 0; i < m_meshObjects.size();)
            {
                Instance initial;
                initial.m_flags = Instance::INSTANCE_FLAG_RAYTRACED | Instance::INSTANCE_FLAG_SHADOW_CASTER;
                initial.m_mesh = m_meshObjects[i];
                const ObjectRef<Instance> instance = scene.createObject<Instance>(&initial);
                if (Instance* record = instance.resolve())
                {
                    record->m_mesh = m_meshObjects[i];
                    record->m_transform = ObjectRef<Transform>();
                    m_instanceObjects.push_back(instance);
                    ++i;
                    continue;
                }
                // A mesh without instance would be neither drawn nor released by the node.
                scene.destroyObject(m_meshObjects[i]);
                m_meshObjects.erase(m_meshObjects.begin() + std::ptrdiff_t(i));
            }
            if (hadMeshes && m_meshObjects.empty())
                LogCreationFailure("instance", m_displayName);

            // The matrix and material each mesh was created with are kept apart, since later
            // updates overwrite both in the mesh and need the originals to start from.
            m_meshMatrices.resize(m_meshObjects.size());
            m_meshMaterials.resize(m_meshObjects.size());
            for (size_t i = 0; i < m_meshObjects.size(); ++i)
            {
                const Mesh& mesh = *m_meshObjects[i].resolve();
                m_meshMatrices[i] = mesh.m_matrix;
                m_meshMaterials[i] = mesh.m_material;
            }
            // Set even when every creation failed, so that the attempt and its log message are not
            // repeated in each update; releaseObjects clears it.
            m_objectCreated |= GEOMETRY_OBJECTS_CREATED;
        }

        const glm::mat4 matrix = RecomposeMatrixFromComponents(m_translate, m_rotate, m_scale);
        if (const Animation* animation = m_animation.resolve())
        {
            // The meshes go back to their original matrices before the evaluation. Otherwise a
            // mesh the animation leaves alone would keep the last product and collect the node's
            // matrix again: a scale of 2 would become 4, then 8.
            for (size_t i = 0; i < m_meshObjects.size(); ++i)
                if (Mesh* mesh = m_meshObjects[i].resolve())
                    mesh->m_matrix = m_meshMatrices[i];
            Scene::EvaluateAnimation(animation->m_id, m_animationTime);
            // The node's matrix is applied on the left, on top of the animated matrix, so it moves
            // the animated result as a whole.
            for (const ObjectRef<Mesh>& handle : m_meshObjects)
                if (Mesh* mesh = handle.resolve())
                    mesh->m_matrix = matrix * mesh->m_matrix;
        }
        else
        {
            // Starts from the stored matrix and not from the mesh's current one, so repeated
            // updates give the same result.
            for (size_t i = 0; i < m_meshObjects.size(); ++i)
                if (Mesh* mesh = m_meshObjects[i].resolve())
                    mesh->m_matrix = matrix * m_meshMatrices[i];
        }

        updateMaterials(api);

        m_triangleCount = 0;
        // Stays empty without a usable link, and is written to the instances all the same, so
        // removing the link also removes the old transform.
        ObjectRef<Transform> transform;
        if (const NodeBase* node = FindLinkedEntity(api, m_transform, NODE_SYSTEM_SCENE))
            transform = static_cast<const SceneEntityNodeBase*>(node)->m_object;
        const bool unlinked = m_nodeRef->getCount() == 0;
        for (const ObjectRef<Instance>& handle : m_instanceObjects)
        {
            Instance* instance = handle.resolve();
            if (!instance)
                continue;
            instance->m_transform = transform;
            // The instances outlive the update, so each flag is either set or cleared here, and
            // the remaining bits are left as they are.
            instance->m_flags = unlinked ? instance->m_flags | Instance::INSTANCE_FLAG_UNLINKED
                                         : instance->m_flags & ~uint(Instance::INSTANCE_FLAG_UNLINKED);
            instance->m_flags = m_isShadowCaster ? instance->m_flags | Instance::INSTANCE_FLAG_SHADOW_CASTER
                                                 : instance->m_flags & ~uint(Instance::INSTANCE_FLAG_SHADOW_CASTER);
            instance->m_flags = m_isRaytraced ? instance->m_flags | Instance::INSTANCE_FLAG_RAYTRACED
                                              : instance->m_flags & ~uint(Instance::INSTANCE_FLAG_RAYTRACED);
            // Three indices make a triangle: 36 indices add 12. The procedural mesh and the
            // terrain replace this sum with their generator's count.
            if (const Mesh* mesh = instance->m_mesh.resolve())
                m_triangleCount += mesh->m_indexCount / 3;
        }
    }

    // Works on the first mesh only and needs updateObjects to have run before it; without a mesh
    // it does nothing.
    void GeometryEntityNodeBase::applyLinkedBounds(const APIBase& api, const NodeRefBase& boundingBox)
    {
        Mesh* mesh = m_meshObjects.empty() ? nullptr : m_meshObjects[0].resolve();
        if (!mesh)
            return;
        // The default box is written first in every call, so a bounding volume that has been
        // unlinked does not leave its old bounds behind.
        mesh->m_boundsMin = glm::vec3(-1.0f);
        mesh->m_boundsMax = glm::vec3(1.0f);
        if (const NodeBase* node = FindLinkedEntity(api, boundingBox, NODE_SYSTEM_SCENE))
        {
            glm::vec4 min;
            glm::vec4 max;
            static_cast<const SceneEntityNodeBase*>(node)->getBounds(min, max);
            mesh->m_boundsMin = glm::vec3(min);
            mesh->m_boundsMax = glm::vec3(max);
        }
    }

    // Chooses between three cases: the materials the meshes came with, private copies that take
    // the shader of a linked empty material, or the linked material itself. The pass and the
    // dissolve flag are rewritten in each case.
    void GeometryEntityNodeBase::updateMaterials(APIBase& api)
    {
        const size_t count = m_meshObjects.size();
        const uint defaultPass = DefaultRenderPassIndex();
        auto write = [&](size_t i, const ObjectRef<Material>& material, uint renderPass) {
            Mesh* mesh = m_meshObjects[i].resolve();
            if (!mesh)
                return;
            mesh->m_material = material;
            mesh->m_renderPass = renderPass;
            mesh->m_flags = m_isStochasticDissolve ? mesh->m_flags | Mesh::MESH_FLAG_STOCHASTIC_DISSOLVE
                                                   : mesh->m_flags & ~uint(Mesh::MESH_FLAG_STOCHASTIC_DISSOLVE);
        };

        const NodeBase* linked = FindLinkedEntity(api, m_material, NODE_SYSTEM_SHADING);
        if (!linked || !linked->m_isEnabled)
        {
            // No usable material, or a disabled one: every mesh returns to its recorded material
            // and the default pass. Private copies made earlier are kept for reuse until
            // releaseObjects.
            for (size_t i = 0; i < count; ++i)
                write(i, m_meshMaterials[i], defaultPass);
            return;
        }

        const auto& shading = static_cast<const ShadingEntityNodeBase&>(*linked);
        // Compares the addresses of type records, so only this exact type matches.
        if (linked->m_type == &TypeRecordOf<EmptyMaterialNode>())
        {
            // An empty material supplies just its shader. Each mesh keeps its other material
            // values through a copy of its own, which is why the shared object is not assigned to
            // the meshes directly.
            const Material* shared = shading.m_object.resolve();
            const uint sharedId = shared ? shared->m_id : ObjectBase::NO_ID;
            // The copies are made once. Their number keeps matching the meshes because both lists
            // are emptied together in releaseObjects.
            if (m_ownMaterials.empty())
            {
                m_ownMaterials.resize(count);
                for (size_t i = 0; i < count; ++i)
                {
                    // A mesh that came without a material gets a copy with default values.
                    Material copy;
                    if (const Material* original = m_meshMaterials[i].resolve())
                    {
                        copy = *original;
                        // The copied id belongs to the original material, so it is reset before
                        // the copy becomes an object of its own.
                        copy.m_id = ObjectBase::NO_ID;
                    }
                    m_ownMaterials[i] = api.m_scene.createObject<Material>(&copy);
                }
            }
            // Repeated in every update, so a link to another empty material takes effect on copies
            // that already exist. If the shared material does not resolve, the copies lose the
            // shader they had been given.
            for (const ObjectRef<Material>& own : m_ownMaterials)
            {
                const Material* material = own.resolve();
                if (!material)
                    continue;
                if (sharedId == ObjectBase::NO_ID)
                    Scene::DestroyMaterialShader(material->m_id);
                else
                    Scene::AssignMaterialShader(material->m_id, sharedId);
            }
            for (size_t i = 0; i < count; ++i)
                write(i, m_ownMaterials[i], defaultPass);
            return;
        }

        // -1 marks a shading node without a pass of its own, for which the default pass is used.
        const uint renderPass = shading.m_renderPassIndex != -1 ? uint(shading.m_renderPassIndex) : defaultPass;
        for (size_t i = 0; i < count; ++i)
            write(i, shading.m_object, renderPass);
    }

    // Can be called at any time and more than once: with no scene stored, it only resets the flag,
    // the scene and the count. Objects are destroyed in the scene that made them, which need not
    // be the current one.
    void GeometryEntityNodeBase::releaseObjects()
    {
        if (Scene* scene = m_objectScene)
        {
            for (const ObjectRef<Mesh>& mesh : m_meshObjects)
                scene->destroyObject(mesh);
            for (const ObjectRef<Instance>& instance : m_instanceObjects)
                scene->destroyObject(instance);
            for (const ObjectRef<Material>& own : m_ownMaterials)
            {
                if (const Material* material = own.resolve())
                {
                    // The shader is looked up by the material's id, so it goes first, while the
                    // material still resolves.
                    Scene::DestroyMaterialShader(material->m_id);
                    scene->destroyObject(own);
                }
            }
            if (m_animation.isValid())
                scene->destroyObject(m_animation);
            m_animation = ObjectRef<Animation>();
            m_meshObjects.clear();
            m_instanceObjects.clear();
            m_ownMaterials.clear();
            m_meshMatrices.clear();
            m_meshMaterials.clear();
        }
        // Makes the next updateObjects run its creation step again.
        m_objectCreated = 0;
        m_objectScene = nullptr;
        m_triangleCount = 0;
    }

    bool GeometryEntityNodeBase::EditTriangleCount(APIBase&, void* value, void*)
    {
        // A 32-bit count has at most ten digits, which leaves room in the buffer for the
        // separators that are inserted in place.
        char text[32];
        std::snprintf(text, sizeof(text), "%u", *static_cast<const uint*>(value));
        Internal::InsertThousandsSeparators(text);
        ImGui::TextUnformatted(text);
        return false;
    }

    ShapeNode::ShapeNode() : GeometryEntityNodeBase(&TypeRecordOf<ShapeNode>())
    {
        m_displayName = "3D shape";
        m_description = "The 3D shape node represents a simple mesh primitive with UV\r\ncoordinates and normals.";
        NodeProperty& shape = *findProperty(registerProperty("m_shape", &m_shape));
        shape.m_customEdit = &EditShape;
        registerProperty("m_sphereRingCount", &m_sphereRingCount);
        registerProperty("m_sphereSegmentCount", &m_sphereSegmentCount);
        registerProperty("m_planeTessellationFactor", &m_planeTessellationFactor);
        Describe(*this, "m_shape", "The shape to be used for the mesh primitive.");
        Describe(*this, "m_sphereRingCount", "The number of rings for the sphere.", SHAPE_GROUP);
        Describe(*this, "m_sphereSegmentCount", "The number of segments for the sphere.", SHAPE_GROUP);
        Describe(*this, "m_planeTessellationFactor", "The tessellation factor for the plane.", SHAPE_GROUP);
    }

    void ShapeNode::update(APIBase& api)
    {
        // Any changed parameter rebuilds the mesh, even one the current shape ignores: a new
        // sphere ring count also rebuilds a box. The release comes before updateObjects, so the
        // new mesh is there in the same update.
        if (m_shape != m_builtShape || m_sphereRingCount != m_builtSphereRingCount ||
            m_sphereSegmentCount != m_builtSphereSegmentCount ||
            m_planeTessellationFactor != m_builtPlaneTessellationFactor)
            releaseObjects();
        m_builtShape = m_shape;
        m_builtSphereRingCount = m_sphereRingCount;
        m_builtSphereSegmentCount = m_sphereSegmentCount;
        m_builtPlaneTessellationFactor = m_planeTessellationFactor;
        updateObjects(api, &CreateShapeMesh);
    }

    bool ShapeNode::EditShape(APIBase& api, void* value, void*)
    {
        // The stored value is the index into this array, so the order of the labels has to follow
        // the shape enum.
        static const char* const LABELS[3] = {"Box", "Sphere", "Plane"};
        int& stored = *static_cast<int*>(value);
        // A value outside 0..2 becomes a sphere before the combo reads it. This correction alone
        // returns false; only a new choice by the user returns true.
        if (stored >= 3 || stored < 0)
            stored = SHAPE_SPHERE;
        int current = stored;
        if (!Editing::EnumCombo(api, &current, LABELS, 3) || current == stored)
            return false;
        stored = current;
        return true;
    }

    EmptyGeometryNode::EmptyGeometryNode() : GeometryEntityNodeBase(&TypeRecordOf<EmptyGeometryNode>(), &m_links)
    {
        m_displayName = "Empty";
        m_description =
            "The empty node represents an empty scene entry that can\r\nbe used as a target location.";
        registerProperty("m_boundingBox", &m_boundingBox);
        Describe(*this, "m_boundingBox",
                 "The bounding volume to be used for the empty.\r\n\r\nIf none is provided, the default volume [-1, 1] "
                 "is used.");
        // The base constructor has registered these already. Only the properties go: the fields
        // remain with their values, and updateObjects still reads them.
        unregisterProperty("m_material");
        unregisterProperty("m_isRaytraced");
        unregisterProperty("m_isShadowCaster");
    }

    EmptyGeometryNode::~EmptyGeometryNode()
    {
        m_boundingBox.clear();
        m_links.clear();
    }

    void EmptyGeometryNode::update(APIBase& api)
    {
        updateObjects(api, &CreateEmptyMesh);
        if (m_meshObjects.empty())
            return;
        applyLinkedBounds(api, m_boundingBox);
        // updateObjects sets this flag in every update in which m_nodeRef has no links, so it has
        // to be cleared afterwards each time. An empty therefore never keeps it.
        for (const ObjectRef<Instance>& handle : m_instanceObjects)
            if (Instance* instance = handle.resolve())
                instance->m_flags &= ~uint(Instance::INSTANCE_FLAG_UNLINKED);
    }

    ProceduralMeshNode::ProceduralMeshNode() : GeometryEntityNodeBase(&TypeRecordOf<ProceduralMeshNode>())
    {
        m_displayName = "Procedural mesh";
        m_description =
            "The procedural mesh node allows to generate some mesh geometry dynamically\r\nby evaluating a given SDF "
            "shader (i.e. signed distance field).\r\n\r\nThe signed distance field described by the shader will be "
            "evaluated for every cell\r\nwithin the 3D grid defined by the given bounding box.\r\n\r\nThe actual "
            "geometry is then generated from the field using the Marching Cubes\r\nalgorithm.";
        registerProperty("m_smoothNormals", &m_smoothNormals);
        registerProperty("m_cacheTriangles", &m_cacheTriangles);
        registerProperty("m_isoSurfaceThreshold", &m_isoSurfaceThreshold);
        findProperty(registerProperty("m_gridResolution", &m_gridResolution))->m_customEdit =
            &Internal::EditGridResolution;
        registerProperty("m_boundingBox", &m_boundingBox);
        registerProperty("m_sdf", &m_sdf);
        Describe(*this, "m_smoothNormals", "Whether to generate smooth normals for the generated\r\nmesh.");
        Describe(*this, "m_cacheTriangles", "Whether to cache the triangles of the generated mesh.");
        Describe(*this, "m_isoSurfaceThreshold",
                 "The threshold value to be used to determine where lies\r\nthe isosurface.");
        Describe(*this, "m_gridResolution",
                 "The resolution at which to evaluate the signed distance field.\r\n\r\nA higher value means better "
                 "quality but poorer performance.");
        Describe(*this, "m_boundingBox",
                 "The bounding volume to be used for procedural geometry\r\ngeneration.\r\n\r\nIf none is provided, "
                 "the default volume [-1, 1] is used.");
        Describe(*this, "m_sdf", "The signed distance field to be used for procedural\r\ngeometry generation.");
    }

    ProceduralMeshNode::~ProceduralMeshNode()
    {
        // The generator works on the node's mesh, which the base destructor destroys, so it is
        // given up first.
        detach();
        m_sdf.clear();
        m_boundingBox.clear();
    }

    void ProceduralMeshNode::update(APIBase& api)
    {
        updateObjects(api, &CreateEmptyMesh);
        applyLinkedBounds(api, m_boundingBox);
        NodeBase* sdf = FindLinkedEntity(api, m_sdf, NODE_SYSTEM_PROCEDURALS);
        // The generator is kept only while there is both a mesh and a distance field. Unlinking
        // the field, or disabling the node, gives it up, and a later link creates a new one, which
        // also gives a failed creation another chance.
        if (m_meshObjects.empty() || !sdf)
        {
            detach();
            return;
        }
        attach(api);
        // Null when the creation failed or the system has deleted the generator; the node then
        // keeps its empty mesh.
        if (!m_generator)
            return;
        m_generator->m_smoothNormals = m_smoothNormals;
        m_generator->m_cacheTriangles = m_cacheTriangles;
        m_generator->m_gridResolution = m_gridResolution;
        m_generator->m_isoSurfaceThreshold = m_isoSurfaceThreshold;
        const ProceduralNodeBase* procedural = sdf->asProceduralNode();
        // A linked node that offers no procedural interface clears the handle, so the generator
        // does not go on with the field of an earlier link.
        m_generator->m_procedural = procedural ? procedural->m_procedural : ObjectRef<Procedural>();
        // Replaces the count updateObjects took from the mesh's indices with the one the generator
        // reports.
        m_triangleCount = m_generator->m_requiredTriangleCount;
    }

    void ProceduralMeshNode::attach(APIBase& api)
    {
        // The values follow the order of GeneratorSlot's members. The list id and the position
        // have the same type, so swapping them would compile and break the lookup. The caller
        // makes sure there is a first mesh.
        GeneratorSlot<Geometry::ProceduralMeshGenerator>{m_system, m_generator, m_generatorListId, m_generatorPosition, this}.attach(
            api.m_geometrySystem, m_meshObjects[0]);
    }

    void ProceduralMeshNode::detach()
    {
        GeneratorSlot<Geometry::ProceduralMeshGenerator>{m_system, m_generator, m_generatorListId, m_generatorPosition, this}.detach();
    }

    TerrainNode::TerrainNode() : GeometryEntityNodeBase(&TypeRecordOf<TerrainNode>())
    {
        m_displayName = "Terrain";
        findProperty(registerProperty("m_maxLodCount", &m_maxLodCount))->m_customEdit = &EditMaxLodCount;
        registerProperty("m_lodThreshold", &m_lodThreshold);
        registerProperty("m_heightScale", &m_heightScale);
        registerProperty("m_useDetailedNormals", &m_useDetailedNormals);
        Describe(*this, "m_maxLodCount", "The maximum depth for LOD refinement.");
        Describe(*this, "m_lodThreshold", "The threshold value for spawning a new LOD.");
        Describe(*this, "m_heightScale", "The scale factor for the terrain elevation.");
        Describe(*this, "m_useDetailedNormals", "Whether to use detailed normals.");
        registerProperty("m_texture", &m_texture);
        registerProperty("m_generators", &m_generators);
        Describe(*this, "m_texture", "The texture to be used for displacement.");
        Describe(*this, "m_generators", "The list of generators to be used for displacement.");
        // Removes the property only; updateObjects still reads the field's links, as it does for
        // the other geometry nodes.
        unregisterProperty("m_transform");
    }

    TerrainNode::~TerrainNode()
    {
        detach();
        m_generatorNodes.clear();
        m_generatorNodes.shrink_to_fit();
        m_generators.clear();
        m_texture.clear();
    }

    bool TerrainNode::EditMaxLodCount(APIBase&, void* value, void*)
    {
        uint* count = static_cast<uint*>(value);
        // The input field edits a signed int, so a larger stored count is shown as 2147483647, and
        // stays stored as it is until the user edits it.
        int entry = int(std::min<uint>(*count, uint(INT32_MAX)));
        if (!ImGui::InputInt("", &entry, 1, 100))
            return false;
        // Negative input counts as 0. Entering -1 over a stored 0 is therefore no change and
        // returns false.
        const uint result = uint(std::max(entry, 0));
        if (result == *count)
            return false;
        *count = result;
        return true;
    }

    void TerrainNode::update(APIBase& api)
    {
        // A mirrored vertical scale would turn the elevation upside down: the mesh is built with
        // it clamped, and the property keeps what was authored.
        const float authoredY = m_scale.y;
        // updateObjects reads m_scale when it composes the matrix, so the clamped value has to be
        // in the field during that call: an authored -2 acts as 0. Any early return added below
        // would have to restore the field first.
        m_scale.y = std::max(authoredY, 0.0f);
        updateObjects(api, &CreateEmptyMesh);
        if (m_meshObjects.empty())
            detach();
        else
            attach(api);
        if (!m_meshObjects.empty() && m_generator)
        {
            const ObjectRef<Texture> texture = GetLinkedTexture(api, m_texture);
            GatherGeneratorNodes(m_generatorNodes, api, m_generators);
            // Emptied and filled again in every update, so generators that were unlinked disappear
            // and the order follows the gathered list.
            m_generator->m_generators.clear();
            for (NodeBase* node : m_generatorNodes)
            {
                // Relies on GatherGeneratorNodes delivering nothing but generator nodes.
                auto* generator = static_cast<GeneratorNodeBase*>(node);
                // An identifier of 0 means the node has no slope snippet, and null is passed in
                // its place.
                Rendering::Shader* slope = generator->m_slopeCode.m_identifier != 0 ? &generator->m_slopeCode : nullptr;
                m_generator->addGenerator(&generator->m_code, &generator->m_parameters, slope);
            }
            // Read from the generator, in place of the sum updateObjects made from the mesh's
            // indices.
            m_triangleCount = m_generator->m_triangleCount;
            m_generator->m_useDetailedNormals = m_useDetailedNormals;
            m_generator->m_lodThreshold = m_lodThreshold;
            m_generator->m_maxLodCount = m_maxLodCount;
            m_generator->m_heightScale = m_heightScale;
            m_generator->m_texture = texture;
        }
        // Gives the property its authored value back, so the clamp never shows in the editor or
        // builds up over updates.
        m_scale.y = authoredY;
    }

    void TerrainNode::attach(APIBase& api)
    {
        GeneratorSlot<Geometry::TerrainMeshGenerator>{m_system, m_generator, m_generatorListId, m_generatorPosition, this}.attach(
            api.m_geometrySystem, m_meshObjects[0]);
    }

    void TerrainNode::detach()
    {
        GeneratorSlot<Geometry::TerrainMeshGenerator>{m_system, m_generator, m_generatorListId, m_generatorPosition, this}.detach();
    }

    MetaballNode::MetaballNode() : GeometryEntityNodeBase(&TypeRecordOf<MetaballNode>())
    {
        m_displayName = "Metaballs";
        m_description = "The metaballs node allows to turn a set of particles\r\ninto a triangle-based mesh.";
        registerProperty("m_particles", &m_particles);
        Describe(*this, "m_particles", "The list of particles to be rendered.");
    }

    // Objects at namespace scope, so their constructors run during static initialisation, without
    // a call from elsewhere. A new node type in this family needs a line here.
    const NodeTypeRegistration<ShapeNode> g_shapeNodeRegistration;
    const NodeTypeRegistration<MetaballNode> g_metaballNodeRegistration;
    const NodeTypeRegistration<EmptyGeometryNode> g_emptyGeometryNodeRegistration;
    const NodeTypeRegistration<ProceduralMeshNode> g_proceduralMeshNodeRegistration;
    const NodeTypeRegistration<TerrainNode> g_terrainNodeRegistration;
    // extern gives the constant external linkage, which a const at namespace scope lacks by
    // default. The value equals the number of registrations above and has to be changed by hand
    // along with them.
    extern const uint g_geometryNodeTypeCount = 5;
}
