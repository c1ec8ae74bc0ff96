// The access tables' JSON texts, built into the program from src/manifest/data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessaryn::manifest::data {

extern const std::uint8_t app_manifest_json[];  // "__app-acl__"
extern const std::size_t app_manifest_json_size;
extern const std::uint8_t framework_manifests_json[];  // the framework's and plugins' manifests
extern const std::size_t framework_manifests_json_size;
extern const std::uint8_t capability_json[];
extern const std::size_t capability_json_size;
extern const std::uint8_t grant_table_json[];
extern const std::size_t grant_table_json_size;

inline std::string_view text(const std::uint8_t* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace tessaryn::manifest::data
