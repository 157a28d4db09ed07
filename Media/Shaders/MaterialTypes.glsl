// What a material shader sees and changes: the entry point of every material shader is
// void main(in Surface surface, inout Material material).
struct Surface
{
    vec3 m_normal;         // World-space normal.
    vec2 m_texcoords;      // UV coordinates.
    vec3 m_objectPosition; // Local-space position.
    vec3 m_worldPosition;  // World-space position.
    vec3 m_shadingLayer;   // Shading layer value.
};

struct Material
{
    vec3 m_albedo;
    vec3 m_emissivity;
    float m_metallicity;
    float m_roughness;
    float m_ao;
};
