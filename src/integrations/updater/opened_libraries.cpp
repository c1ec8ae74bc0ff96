/*
 * Builds one table of function pointers for curl and one for libzip. On Windows the tables take
 * the addresses of the functions directly; elsewhere the shared library is opened at run time and
 * the listed functions are looked up by name. Each accessor builds its table on the first call and
 * returns a reference to that same result afterwards, so a failed load is kept as an error text
 * and not tried again.
 */
#include "integrations/updater/curl_library.h"
#include "integrations/updater/zip_library.h"

#include <utility>

#ifndef _WIN32
#include "base/shared_library.h"
#endif

namespace tessaryn::updater {
namespace {

#ifndef _WIN32
// Opens `file_name` and binds each of `functions` (pointer, name pairs).
template <class Table, class... Functions>
std::expected<Table, std::string> opened(const char* file_name, Table table, Functions... functions) {
  auto library = base::SharedLibrary::open(file_name);
  if (!library) return std::unexpected(library.error());
  std::string missing;
  const auto bind = [&](auto pair) {
    // The fold below runs left to right, and once a name is missing the remaining pairs are
    // skipped, so the error names the first one not found.
    if (missing.empty() && !library->bind(table.*(pair.first), pair.second)) missing = pair.second;
  };
  (bind(functions), ...);
  if (!missing.empty()) return std::unexpected(std::string(file_name) + " has no " + missing);
  return table;
}

// F is deduced from the field, so each pair keeps its own function type and a single call to
// `opened` can mix different signatures.
template <class Table, class F>
std::pair<F* Table::*, const char*> named(F* Table::*member, const char* name) {
  return {member, name};
}
#endif

}  // namespace

const std::expected<CurlLibrary, std::string>& curl_library() {
  using L = CurlLibrary;
#ifdef _WIN32
  // Designated initialisers must follow the order in which the struct declares its fields.
  static const std::expected<L, std::string> library =
      L{.global_init = &curl_global_init,
        .easy_init = &curl_easy_init,
        .easy_cleanup = &curl_easy_cleanup,
        .easy_setopt = &curl_easy_setopt,
        .easy_getinfo = &curl_easy_getinfo,
        .easy_perform = &curl_easy_perform,
        .easy_strerror = &curl_easy_strerror,
        .slist_append = &curl_slist_append,
        .slist_free_all = &curl_slist_free_all};
#else
  // Only the functions listed here are looked up. A field added to the struct needs a pair here as
  // well, since otherwise it keeps its value from `L{}` and no error reports it.
  static const auto library = opened(
      TESSARYN_CURL_LIBRARY, L{}, named(&L::global_init, "curl_global_init"), named(&L::easy_init, "curl_easy_init"),
      named(&L::easy_cleanup, "curl_easy_cleanup"), named(&L::easy_setopt, "curl_easy_setopt"),
      named(&L::easy_getinfo, "curl_easy_getinfo"), named(&L::easy_perform, "curl_easy_perform"),
      named(&L::easy_strerror, "curl_easy_strerror"), named(&L::slist_append, "curl_slist_append"),
      named(&L::slist_free_all, "curl_slist_free_all"));
#endif
  return library;
}

const std::expected<ZipLibrary, std::string>& zip_library() {
  using L = ZipLibrary;
#ifdef _WIN32
  static const std::expected<L, std::string> library =
      L{.error_init = &zip_error_init,
        .error_fini = &zip_error_fini,
        .error_strerror = &zip_error_strerror,
        .source_buffer_create = &zip_source_buffer_create,
        .source_free = &zip_source_free,
        .open_from_source = &zip_open_from_source,
        .discard = &zip_discard,
        .get_num_entries = &zip_get_num_entries,
        .get_name = &zip_get_name,
        .fopen_index = &zip_fopen_index,
        .file_read = &zip_fread,
        .file_close = &zip_fclose,
        .archive_strerror = &zip_strerror,
        .file_strerror = &zip_file_strerror};
#else
  // The string is the library's exported name and may differ from the field, as with `file_read`
  // and "zip_fread". A misspelt one still compiles and turns into the error result on the first
  // call.
  static const auto library = opened(
      TESSARYN_ZIP_LIBRARY, L{}, named(&L::error_init, "zip_error_init"), named(&L::error_fini, "zip_error_fini"),
      named(&L::error_strerror, "zip_error_strerror"), named(&L::source_buffer_create, "zip_source_buffer_create"),
      named(&L::source_free, "zip_source_free"), named(&L::open_from_source, "zip_open_from_source"),
      named(&L::discard, "zip_discard"), named(&L::get_num_entries, "zip_get_num_entries"),
      named(&L::get_name, "zip_get_name"), named(&L::fopen_index, "zip_fopen_index"), named(&L::file_read, "zip_fread"),
      named(&L::file_close, "zip_fclose"), named(&L::archive_strerror, "zip_strerror"),
      named(&L::file_strerror, "zip_file_strerror"));
#endif
  return library;
}

}  // namespace tessaryn::updater
