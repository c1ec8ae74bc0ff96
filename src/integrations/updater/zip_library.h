// The archive library (libzip) the updater unpacks with, through a table: see
// curl_library.h for why.
#pragma once

#include <expected>
#include <string>

#include <zip.h>

namespace tessaryn::updater {

struct ZipLibrary {
  decltype(&::zip_error_init) error_init;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::zip_error_strerror) error_strerror;
  decltype(&::zip_source_buffer_create) source_buffer_create;
  decltype(&::zip_source_free) source_free;
  decltype(&::zip_open_from_source) open_from_source;
  decltype(&::zip_discard) discard;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_get_name) get_name;
  decltype(&::zip_fopen_index) fopen_index;
  decltype(&::zip_fread) file_read;
  decltype(&::zip_fclose) file_close;
  decltype(&::zip_strerror) archive_strerror;
  decltype(&::zip_file_strerror) file_strerror;
};

// As curl_library().
const std::expected<ZipLibrary, std::string>& zip_library();

}  // namespace tessaryn::updater
