#pragma once

#include "Runtime/GeometryNodes.h"

#include <imgui.h>

#include <map>
#include <string>

namespace Runtime
{
    // An imported 3D model: copies of the asset's meshes (all, or a selection by name) drawn with
    // the node's transform and material, optionally playing one of the model's animations.
    class ModelNode : public GeometryEntityNodeBase
    {
    public:
        enum : uint
        {
            // Every mesh is drawn and the list is hidden.
            MESHES_DRAW_ALL = 1,
            // Every mesh is selected; the map is then empty.
            MESHES_ALL_SELECTED = 2,
        };

        using MeshNameMap = std::map<uint64, std::string, std::less<uint64>,
                                     FreeListAllocator<std::pair<const uint64, std::string>>>;

        // The mesh selection: names by their hash, in ascending hash order.
        struct Meshes
        {
            uint m_flags = MESHES_DRAW_ALL | MESHES_ALL_SELECTED;
            MeshNameMap m_meshes;
        };

        // The animation to play, by its name.
        struct AnimationSource
        {
            std::string m_name;
            // The hash of the name resolved at the last build; never stored.
            uint64 m_builtAnimationSourceHash = 0;
        };

        ModelNode();

        void update(APIBase& api) override;
        // Writes m_animationTime from the timeline while the node has an animation.
        void updateAnimationTime(APIBase& api);
        // The hash of the selection's flags and keys; the names do not enter it.
        static uint64 ComputeSelectionHash(const Meshes& meshes);
        // The name of an asset mesh as the selection knows it.
        static const char* GetMeshName(Scene& scene, const ObjectRef<Mesh>& mesh);

        // A click on a mesh's row of the list: selects or deselects it; deselecting one of a
        // complete selection keeps every other mesh.
        static void ClickMesh(Meshes& meshes, Scene& scene, const Asset& asset, const char* name);
        // A list that names every mesh of the asset becomes the "every mesh" flag.
        static void StoreCompleteSelection(Meshes& meshes, Scene& scene, const Asset& asset);

        static bool EditMeshes(APIBase& api, void* value, void* userData);
        static bool EditAnimationSource(APIBase& api, void* value, void* userData);
        static void SerializeMeshes(void* value, Archive& archive, Archive::Value& data, void* userData);
        static void DeserializeMeshes(void* value, const Archive::Value& data, void* userData);
        static void SerializeAnimationSource(void* value, Archive& archive, Archive::Value& data, void* userData);
        static void DeserializeAnimationSource(void* value, const Archive::Value& data, void* userData);

        int m_builtModelId = -1;
        Meshes m_meshes;
        uint64 m_builtSelectionHash = 0;
        AnimationSource m_animationSource;
        bool m_playAnimationSource = true;
        bool m_loopAnimationSource = true;
        float m_animationTimeOffset = 0.0f;
        ImGuiTextFilter m_meshFilter;
        AssetRef<ASSET_TYPE_3D_MODEL> m_model;
        // The asset the current update builds from, or null.
        const Asset* m_buildAsset = nullptr;
    };
}

REFLECT_TYPE(Runtime::ModelNode, "Runtime::ModelNode");
REFLECT_TYPE(Runtime::ModelNode::Meshes, "Runtime::ModelNode::Meshes");
REFLECT_TYPE(Runtime::ModelNode::AnimationSource, "Runtime::ModelNode::AnimationSource");
