# The installers: the Windows setup (NSIS, windows preset) and the Debian package (CPack,
# linux-release preset), with the tests that install them.
set(QN_VERSION ${PROJECT_VERSION})

if(WIN32)
  find_program(QN_MAKENSIS makensis)
  if(NOT QN_MAKENSIS)
    message(FATAL_ERROR "makensis not found: install the Debian package nsis (tools/install-deps.sh)")
  endif()
  set(QN_SETUP ${CMAKE_BINARY_DIR}/quill_nest-setup-${QN_VERSION}.exe)
  add_custom_command(OUTPUT ${QN_SETUP}
    COMMAND ${QN_MAKENSIS} -V2 -DVERSION=${QN_VERSION} "-DPUBLISHER=${QN_PUBLISHER}"
            -DICON=${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/quill_nest.ico
            -DEXE_DIR=$<TARGET_FILE_DIR:quill_nest> -DDOC_DIR=${CMAKE_CURRENT_SOURCE_DIR}
            -DOUTFILE=${QN_SETUP} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/installer.nsi
    DEPENDS quill_nest quill_send quill_nest_tray
            ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/installer.nsi
            ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/quill_nest.ico
            ${CMAKE_CURRENT_SOURCE_DIR}/README.md
    COMMENT "Building quill_nest-setup-${QN_VERSION}.exe"
    VERBATIM)
  add_custom_target(setup ALL DEPENDS ${QN_SETUP})

  if(QN_BUILD_TESTS)
    add_executable(netsh_recorder tests/package/netsh_recorder.cc)
    target_compile_definitions(netsh_recorder PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN)
    target_link_options(netsh_recorder PRIVATE -municode)
    add_test(NAME package.installer
      COMMAND ${Python3_EXECUTABLE} -m pytest -q -s -p no:cacheprovider test_installer.py
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests/package)
    set_tests_properties(package.installer PROPERTIES TIMEOUT 600 COST 10 LABELS "e2e;slow"
      RESOURCE_LOCK wine_service_quill_nest
      ENVIRONMENT "QN_WINE=${QN_E2E_WINE};QN_SETUP=${QN_SETUP};QN_VERSION=${QN_VERSION};QN_NETSH_RECORDER=$<TARGET_FILE:netsh_recorder>")
    # The service test registers a service of the same name in the same prefix.
    set_tests_properties(e2e.test_service PROPERTIES RESOURCE_LOCK wine_service_quill_nest)
  endif()
else()
  install(TARGETS quill_nest quill_send RUNTIME DESTINATION bin)
  install(FILES packaging/linux/quill_nest.service DESTINATION /lib/systemd/system)
  # Not in /etc: the postinst makes the configuration from this example when there is none,
  # so add-phone's changes never meet a conffile prompt at an upgrade.
  install(FILES packaging/linux/quill_nest.cfg DESTINATION share/quill_nest
    RENAME quill_nest.cfg.example)
  set(QN_DEB_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging/linux/debian)
  set(QN_DOC_DIR share/doc/quill-nest)
  install(FILES README.md DESTINATION ${QN_DOC_DIR})
  install(FILES ${QN_DEB_DIR}/copyright DESTINATION ${QN_DOC_DIR})
  install(FILES ${QN_DEB_DIR}/lintian-overrides DESTINATION share/lintian/overrides
    RENAME quill-nest)

  # Manual pages and the changelog compressed as Debian wants them: gzip -9, without the
  # name and time that would make each build's bytes differ.
  set(QN_GZ_DIR ${CMAKE_BINARY_DIR}/deb-gz)
  set(QN_GZ_FILES)
  foreach(pair "packaging/linux/man/quill_nest.8|quill_nest.8.gz"
               "packaging/linux/man/quill_send.1|quill_send.1.gz"
               "packaging/linux/debian/changelog|changelog.gz")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 src)
    list(GET pair 1 gz)
    add_custom_command(OUTPUT ${QN_GZ_DIR}/${gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${QN_GZ_DIR}
      COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/${src} > ${QN_GZ_DIR}/${gz}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${src}
      COMMENT "Compressing ${src}")
    list(APPEND QN_GZ_FILES ${QN_GZ_DIR}/${gz})
  endforeach()
  add_custom_target(deb_docs ALL DEPENDS ${QN_GZ_FILES})
  install(FILES ${QN_GZ_DIR}/quill_nest.8.gz DESTINATION share/man/man8)
  install(FILES ${QN_GZ_DIR}/quill_send.1.gz DESTINATION share/man/man1)
  install(FILES ${QN_GZ_DIR}/changelog.gz DESTINATION ${QN_DOC_DIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME quill-nest)
  set(CPACK_PACKAGE_VERSION ${QN_VERSION})
  set(QN_DEB_MAINTAINER "quill_nest maintainers <maintainers@quill-nest.example>" CACHE STRING
    "The Debian package's Maintainer field")
  set(CPACK_PACKAGE_CONTACT "${QN_DEB_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QN_DEB_MAINTAINER}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "receives photos and other files from phones on the local network")
  # The extended description; CPack puts the summary above it and indents it. (No double
  # quotes: they do not survive CPack's configuration file.)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[quill_nest files what paired phones send into a folder, one sub-folder per
phone. A phone finds the PC with a UDP probe, proves that it knows its own
key, and offers its files one by one; the PC takes only what it does not hold
yet, resumes interrupted uploads where they stopped, checks every file with a
keyed digest and never overwrites a file. A status page on 127.0.0.1 shows
what arrives.
.
The package runs it as a sandboxed systemd service under its own system user,
with received files in /srv/quill_nest; quill_nest add-phone pairs a phone.
quill_send sends a computer's files the same way a phone does.]=])
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QN_DEB_DIR}/postinst ${QN_DEB_DIR}/prerm ${QN_DEB_DIR}/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  include(CPack)

  # Only the release build is packaged; its test builds the package itself.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    enable_testing()
    # The system's interpreter, which install-deps.sh gives pytest (the tests' own search
    # runs only where the tests are built).
    find_program(QN_DEB_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
    add_test(NAME package.deb
      COMMAND ${QN_DEB_PYTHON} -m pytest -q -s -rs -p no:cacheprovider test_deb.py
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests/package)
    set_tests_properties(package.deb PROPERTIES TIMEOUT 600 LABELS "e2e;slow"
      ENVIRONMENT "QN_BUILD_DIR=${CMAKE_BINARY_DIR};QN_VERSION=${QN_VERSION}")
  endif()
endif()
