# cmake -DSOURCE_DIR=<repo>/src -P layering_check.cmake
# Fails when a folder includes a header of a folder above it: site/ is below
# overlays/, manifest/ and shell/, and overlays/ and manifest/ are below shell/.
set(rules
  "site:shell overlays manifest"
  "overlays:shell"
  "manifest:shell")
set(found "")
foreach(rule IN LISTS rules)
  string(REPLACE ":" ";" rule "${rule}")
  list(GET rule 0 folder)
  list(GET rule 1 above)
  string(REPLACE " " "|" above "${above}")
  file(GLOB_RECURSE files ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.inc)
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](\\.\\./)*(${above})/")
    foreach(line IN LISTS lines)
      file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
      string(APPEND found "  ${name}: ${line}\n")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "includes that reach up a layer:\n${found}")
endif()
