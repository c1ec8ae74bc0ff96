# cmake -DSOURCE_DIR=<repo>/src -P layering_check.cmake
# Fails when a file of src/ reaches past the layer it belongs to, naming the
# file, the line and the rule it breaks. The build's include roots (see
# cmake/TessarynHeaders.cmake) keep most of this from compiling at all; the
# check covers what shares one library (tessaryn_app's folders, the
# framework's own sources, which see all of src/) and says why.

# Space-separated, to stand inside the rules below.
set(shell_code "site manifest shell overlays input integrations")
set(backends "platform/headless platform/linux platform/windows")

# Include rules: "folders : folders or headers they must not include : why".
# site/ is below overlays/, manifest/ and shell/; overlays/ and manifest/ are
# below shell/.
set(include_rules
  "site : shell overlays manifest : site/ is below the shell, the overlays and the manifest"
  "overlays : shell : overlays/ is below shell/"
  "manifest : shell : manifest/ is below shell/"
  "${shell_code} : framework/core.h framework/single_instance.h framework/backend.h framework/page_bridge.h framework/page_reply.h : shell code uses the framework's public headers only"
  "${shell_code} : ${backends} : shell code never includes a backend"
  "framework : ${shell_code} ${backends} : the framework never includes shell code or a backend"
  "platform/headless : platform/linux platform/windows : a backend never includes another backend"
  "platform/linux : platform/headless platform/windows : a backend never includes another backend"
  "platform/windows : platform/headless platform/linux : a backend never includes another backend"
  "base : framework platform ${shell_code} : base/ is below every other layer")
# Of the rest of src/platform the framework includes only the OS facade's
# header, none of what the facades share among themselves.
set(framework_platform_headers os.h)
# Backends may include of the framework only its public headers, backend.h
# and the page bridge's texts (page_bridge.h, for a page model that runs no script).
set(backend_framework_headers app.h backend.h page_bridge.h bridge.h error.h runtime.h window.h access/grant_table.h
  access/label_pattern.h access/url_pattern.h)

set(found "")
function(source_files out)
  set(files "")
  foreach(folder IN LISTS ARGN)
    file(GLOB_RECURSE more ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.inc)
    list(APPEND files ${more})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
# Adds each line of `file` that matches `regex` to `found`, with the reason.
function(report_lines file regex why)
  file(STRINGS ${file} lines REGEX "${regex}")
  file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
  foreach(line IN LISTS lines)
    string(STRIP "${line}" shown)
    string(APPEND found "  src/${name}: ${shown}\n      (${why})\n")
  endforeach()
  set(found "${found}" PARENT_SCOPE)
endfunction()

set(include_prefix "^[ \t]*#[ \t]*include[ \t]*[\"<](\\.\\./)*")
foreach(rule IN LISTS include_rules)
  string(REGEX MATCH "^([^:]*):([^:]*):(.*)$" _ "${rule}")
  string(STRIP "${CMAKE_MATCH_1}" folders)
  string(STRIP "${CMAKE_MATCH_2}" banned)
  string(STRIP "${CMAKE_MATCH_3}" why)
  string(REPLACE " " ";" folders "${folders}")
  string(REPLACE "." "\\." banned "${banned}")
  string(REPLACE " " "|" banned "${banned}")
  source_files(files ${folders})
  foreach(file IN LISTS files)
    report_lines(${file} "${include_prefix}(${banned})([\">/]|$)" "${why}")
  endforeach()
endforeach()

# Backends: no framework header but the public ones and backend.h.
string(REPLACE "." "\\." allowed "${backend_framework_headers}")
string(REPLACE ";" "|" allowed "${allowed}")
string(REPLACE " " ";" backend_folders "${backends}")
source_files(files ${backend_folders})
foreach(file IN LISTS files)
  file(STRINGS ${file} lines REGEX "${include_prefix}framework/")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "${include_prefix}framework/(${allowed})[\">]")
      string(REGEX MATCH "framework/[^\">]*" header "${line}")
      string(REPLACE "." "\\." header "${header}")
      report_lines(${file} "${include_prefix}${header}[\">]"
        "a backend includes of the framework only its public headers and backend.h")
    endif()
  endforeach()
endforeach()

# The framework: of src/platform only the OS facade (a backend's folder is
# the include rules' to report).
string(REPLACE "." "\\." allowed "${framework_platform_headers}")
string(REPLACE ";" "|" allowed "${allowed}")
string(REPLACE " " "|" backend_paths "${backends}")
source_files(files framework)
foreach(file IN LISTS files)
  file(STRINGS ${file} lines REGEX "${include_prefix}platform/")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "${include_prefix}platform/(${allowed})[\">]" AND
       NOT line MATCHES "${include_prefix}(${backend_paths})[\">/]")
      string(REGEX MATCH "platform/[^\">]*" header "${line}")
      string(REPLACE "." "\\." header "${header}")
      report_lines(${file} "${include_prefix}${header}[\">]"
        "the framework includes of src/platform only the OS facade, platform/os.h")
    endif()
  endforeach()
endforeach()

# Shell code and backends name nothing of the framework's internals.
string(REPLACE " " ";" shell_folders "${shell_code}")
source_files(files ${shell_folders} ${backend_folders})
foreach(file IN LISTS files)
  report_lines(${file} "^[^/]*fw::detail" "only the framework uses fw::detail; shell code and backends use the public calls")
endforeach()

if(found)
  message(FATAL_ERROR "layering: lines that reach past their layer:\n${found}")
endif()
