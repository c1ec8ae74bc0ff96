// ZIP archives made in memory for the update tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>

namespace tessaryn::updater {

// A ZIP archive in memory holding `files` (a name ending in '/' is a folder).
inline std::vector<std::uint8_t> make_zip(const std::vector<std::pair<std::string, std::string>>& files) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : files) {
    if (name.back() == '/') {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  zip_close(z);
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  const auto size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
  zip_source_read(out, data.data(), data.size());
  zip_source_close(out);
  zip_source_free(out);
  return data;
}

}  // namespace tessaryn::updater
