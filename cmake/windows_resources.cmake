# The Windows programs' resources: the version (the project's own), the icon, the manifest and
# the Event Log's message table. Included once quill_nest and quill_send are defined (the
# tray's script is named by its own target).
set(QN_WIN_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows)
set(QN_RC_GEN ${CMAKE_BINARY_DIR}/resources)

# windres reads numbers and texts through the preprocessor: the version as both.
file(CONFIGURE OUTPUT ${QN_RC_GEN}/qn_version_rc.h @ONLY CONTENT [[
#define QN_VERSION_MAJOR @PROJECT_VERSION_MAJOR@
#define QN_VERSION_MINOR @PROJECT_VERSION_MINOR@
#define QN_VERSION_PATCH @PROJECT_VERSION_PATCH@
#define QN_VERSION_TEXT "@PROJECT_VERSION@"
#define QN_PUBLISHER "@QN_PUBLISHER@"
]])

find_program(QN_WINDMC NAMES x86_64-w64-mingw32-windmc windmc REQUIRED)
add_custom_command(OUTPUT ${QN_RC_GEN}/messages.rc ${QN_RC_GEN}/MSG00409.bin
  COMMAND ${QN_WINDMC} -r ${QN_RC_GEN} -h ${QN_RC_GEN} ${QN_WIN_DIR}/messages.mc
  DEPENDS ${QN_WIN_DIR}/messages.mc
  COMMENT "Compiling the Event Log's message table"
  VERBATIM)

# windres leaves no list of what it read, so the files each script includes are named here.
set(QN_RC_COMMON ${QN_WIN_DIR}/version.rc ${QN_WIN_DIR}/quill_nest.ico ${QN_RC_GEN}/qn_version_rc.h)
set_source_files_properties(${QN_WIN_DIR}/quill_nest.rc PROPERTIES
  INCLUDE_DIRECTORIES ${QN_RC_GEN}
  OBJECT_DEPENDS "${QN_RC_COMMON};${QN_WIN_DIR}/quill_nest.manifest;${QN_RC_GEN}/messages.rc;${QN_RC_GEN}/MSG00409.bin")
target_sources(quill_send PRIVATE ${QN_WIN_DIR}/quill_send.rc)
set_source_files_properties(${QN_WIN_DIR}/quill_send.rc PROPERTIES
  INCLUDE_DIRECTORIES ${QN_RC_GEN}
  OBJECT_DEPENDS "${QN_RC_COMMON}")
set_source_files_properties(${QN_WIN_DIR}/quill_nest_tray.rc PROPERTIES
  INCLUDE_DIRECTORIES ${QN_RC_GEN}
  OBJECT_DEPENDS "${QN_RC_COMMON};${QN_WIN_DIR}/quill_nest_tray.manifest")
