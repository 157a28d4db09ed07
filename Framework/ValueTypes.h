#pragma once

#include "TypeRecord.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <string>

// Records of the plain value types. Node properties tell their value types apart by these
// records' hashes, and GPU reductions and scans use the "float" and "uint" records as data-type
// tags.
REFLECT_TYPE(float, "float");
REFLECT_TYPE(glm::vec2, "glm::vec2");
REFLECT_TYPE(glm::vec3, "glm::vec3");
REFLECT_TYPE(glm::vec4, "glm::vec4");
REFLECT_TYPE(int, "int");
REFLECT_TYPE(uint, "uint");
REFLECT_TYPE(bool, "bool");
REFLECT_TYPE(std::string, "std::string");
REFLECT_TYPE(glm::uvec3, "glm::uvec3");
REFLECT_TYPE(glm::uvec4, "glm::uvec4");
REFLECT_TYPE(glm::ivec2, "glm::ivec2");
REFLECT_TYPE(glm::ivec3, "glm::ivec3");
REFLECT_TYPE(glm::ivec4, "glm::ivec4");
REFLECT_TYPE(glm::uvec2, "glm::uvec2");
REFLECT_TYPE(char, "char");
REFLECT_TYPE(int8, "int8");
REFLECT_TYPE(uint8, "uint8");
REFLECT_TYPE(int16, "int16");
REFLECT_TYPE(uint16, "uint16");
REFLECT_TYPE(int64, "int64");
REFLECT_TYPE(uint64, "uint64");
REFLECT_TYPE(double, "double");
