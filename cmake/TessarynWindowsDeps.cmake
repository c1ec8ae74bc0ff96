# The libraries of the Windows build (cross-compiled with mingw-w64).
# - nlohmann-json and fmt: Debian's headers as they are (fmt header-only). Only
#   their own folders are put on the include path, never /usr/include, whose C
#   headers are the host's.
# - libspng: compiled here from Debian's source package (scripts/install-deps
#   fetches it), over the toolchain's zlib (libz-mingw-w64-dev).
# - libsodium, libzip and libcurl (with Schannel): static archives that
#   scripts/windows-deps builds from Debian's source packages into
#   build/windows-deps/mingw; here they become the targets the update service
#   links, under the names the linux build gets from pkg-config.
# - GoogleTest: compiled here from Debian's source (/usr/src/googletest).
set(_deps ${PROJECT_BINARY_DIR}/windows-deps)
file(MAKE_DIRECTORY ${_deps}/include)
foreach(dir fmt nlohmann)
  if(NOT EXISTS ${_deps}/include/${dir})
    file(CREATE_LINK /usr/include/${dir} ${_deps}/include/${dir} SYMBOLIC)
  endif()
endforeach()

# Config files that find_package() takes for these two.
file(WRITE ${_deps}/cmake/fmt/fmt-config.cmake [=[
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../include"
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()
]=])
file(WRITE ${_deps}/cmake/nlohmann_json/nlohmann_json-config.cmake [=[
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../include")
endif()
]=])
set(fmt_DIR ${_deps}/cmake/fmt CACHE PATH "" FORCE)
set(nlohmann_json_DIR ${_deps}/cmake/nlohmann_json CACHE PATH "" FORCE)

file(GLOB _spng_sources ${PROJECT_SOURCE_DIR}/build/windows-deps/libspng-*/spng/spng.c)
set(TESSARYN_SPNG_SOURCE "${_spng_sources}" CACHE FILEPATH "spng.c of Debian's libspng source package")
if(NOT EXISTS "${TESSARYN_SPNG_SOURCE}")
  message(FATAL_ERROR "libspng's source is missing: run scripts/install-deps (it fetches Debian's source package)")
endif()
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
add_library(tessaryn_spng STATIC ${TESSARYN_SPNG_SOURCE})
get_filename_component(_spng_dir ${TESSARYN_SPNG_SOURCE} DIRECTORY)
target_include_directories(tessaryn_spng SYSTEM PUBLIC ${_spng_dir})
target_compile_definitions(tessaryn_spng PUBLIC SPNG_STATIC)
target_link_libraries(tessaryn_spng PUBLIC ZLIB::ZLIB)
add_library(PkgConfig::SPNG ALIAS tessaryn_spng)

set(TESSARYN_WINDOWS_DEPS_PREFIX ${PROJECT_SOURCE_DIR}/build/windows-deps/mingw
    CACHE PATH "Where scripts/windows-deps installs libsodium, libzip and libcurl")
# NAME: the archive lib<NAME>.a, the define that selects its static
# declarations, and the system libraries it calls.
function(tessaryn_windows_archive name define)
  set(archive ${TESSARYN_WINDOWS_DEPS_PREFIX}/lib/lib${name}.a)
  if(NOT EXISTS ${archive})
    message(FATAL_ERROR "${archive} is missing: run scripts/install-deps (scripts/windows-deps builds it)")
  endif()
  add_library(tessaryn_win_${name} STATIC IMPORTED GLOBAL)
  set_target_properties(tessaryn_win_${name} PROPERTIES
    IMPORTED_LOCATION ${archive}
    INTERFACE_INCLUDE_DIRECTORIES ${TESSARYN_WINDOWS_DEPS_PREFIX}/include
    INTERFACE_COMPILE_DEFINITIONS ${define}
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()
tessaryn_windows_archive(sodium SODIUM_STATIC advapi32)
tessaryn_windows_archive(zip ZIP_STATIC ZLIB::ZLIB advapi32)
tessaryn_windows_archive(curl CURL_STATICLIB ws2_32 crypt32 secur32 bcrypt advapi32)
# The name the linux build's pkg-config check gives them.
add_library(tessaryn_updater_deps INTERFACE)
target_link_libraries(tessaryn_updater_deps INTERFACE tessaryn_win_curl tessaryn_win_sodium tessaryn_win_zip)
add_library(PkgConfig::TESSARYN_UPDATER_DEPS ALIAS tessaryn_updater_deps)

# Test discovery runs the test programs, so under Wine; at test time, not at build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run ${PROJECT_BINARY_DIR}/wine)
