// The HTTP (curl) and archive (libzip) libraries the updater calls, through a
// table each. On Windows both are part of the program. Elsewhere they are
// opened the first time an update needs them: an update check comes minutes
// after the start, and loading the two with the libraries they need would
// cost every start some 25 ms before the first window.
#pragma once

#include <expected>
#include <string>

#include <curl/curl.h>

namespace tessaryn::updater {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The library's table, or why it could not be opened (its file name and the
// system's reason). Opened once, by the first caller; safe from any thread.
const std::expected<CurlLibrary, std::string>& curl_library();

}  // namespace tessaryn::updater
