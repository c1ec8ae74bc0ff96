# Runs at install time (cmake --install, and CPack's staging install): writes
# the desktop entry with the installed program's absolute path, then, for a
# direct install (no DESTDIR), refreshes the desktop database and the icon
# cache of the prefix so the desktop finds the entry at once. A package's own
# installation refreshes them through the system's triggers instead.
#
# Set before this runs: TESSARYN_ENTRY_TEMPLATE, TESSARYN_ENTRY_FILE,
# TESSARYN_ENTRY_STAGING, TESSARYN_BINDIR, TESSARYN_DATADIR, TESSARYN_IDENTIFIER,
# TESSARYN_PRODUCT_NAME, TESSARYN_WM_CLASS.

function(tessaryn_full_install_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

tessaryn_full_install_path(bindir "${TESSARYN_BINDIR}")
tessaryn_full_install_path(datadir "${TESSARYN_DATADIR}")

# The Exec key's quoting: a path with a reserved character is quoted, and
# inside the quotes ", `, $ and \ are escaped with a backslash; then the value
# as a whole escapes its backslashes once more. A literal % is written %%.
set(exec "${bindir}/tessaryn")
string(REPLACE "%" "%%" exec "${exec}")
string(REGEX MATCH "[] \t\"'\\\\><~|&;$*?#()`[]" reserved "${exec}")
if(NOT reserved STREQUAL "")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
endif()
string(FIND "${exec}" "\n" newline)
if(NOT newline EQUAL -1)
  message(FATAL_ERROR "the install prefix holds a line break: no desktop entry can name the program")
endif()
set(TESSARYN_DESKTOP_EXEC "${exec}")
# Installs into different places may run at once (the tests do): each has its own copy.
string(MD5 staging "$ENV{DESTDIR}|${datadir}")
set(staging "${TESSARYN_ENTRY_STAGING}/${staging}")
configure_file("${TESSARYN_ENTRY_TEMPLATE}" "${staging}/${TESSARYN_ENTRY_FILE}" @ONLY)
file(INSTALL DESTINATION "${datadir}/applications" TYPE FILE FILES "${staging}/${TESSARYN_ENTRY_FILE}")

if("$ENV{DESTDIR}" STREQUAL "")
  find_program(TESSARYN_UPDATE_DESKTOP_DATABASE update-desktop-database)
  find_program(TESSARYN_GTK_UPDATE_ICON_CACHE gtk-update-icon-cache)
  if(TESSARYN_UPDATE_DESKTOP_DATABASE)
    message(STATUS "Refreshing the desktop database: ${datadir}/applications")
    execute_process(COMMAND "${TESSARYN_UPDATE_DESKTOP_DATABASE}" -q "${datadir}/applications")
  endif()
  if(TESSARYN_GTK_UPDATE_ICON_CACHE)
    message(STATUS "Refreshing the icon cache: ${datadir}/icons/hicolor")
    execute_process(COMMAND "${TESSARYN_GTK_UPDATE_ICON_CACHE}" -q -t -f "${datadir}/icons/hicolor")
  endif()
endif()
