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
    COMMAND ${QN_MAKENSIS} -V2 -DVERSION=${QN_VERSION} -DEXE_DIR=$<TARGET_FILE_DIR:quill_nest>
            -DOUTFILE=${QN_SETUP} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/installer.nsi
    DEPENDS quill_nest quill_send ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/installer.nsi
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
    set_tests_properties(package.installer PROPERTIES TIMEOUT 600 COST 10
      RESOURCE_LOCK wine_service_quill_nest
      ENVIRONMENT "QN_WINE=${QN_E2E_WINE};QN_SETUP=${QN_SETUP};QN_NETSH_RECORDER=$<TARGET_FILE:netsh_recorder>")
    # The service test registers a service of the same name in the same prefix.
    set_tests_properties(e2e.test_service PROPERTIES RESOURCE_LOCK wine_service_quill_nest)
  endif()
else()
  install(TARGETS quill_nest quill_send RUNTIME DESTINATION bin)
  install(FILES packaging/linux/quill_nest.service DESTINATION /lib/systemd/system)
  install(FILES packaging/linux/quill_nest.cfg DESTINATION /etc/quill_nest
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
  install(FILES README.md DESTINATION share/doc/quill-nest)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME quill-nest)
  set(CPACK_PACKAGE_VERSION ${QN_VERSION})
  set(CPACK_PACKAGE_CONTACT "quill_nest maintainers <quill_nest@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "receives photos and other files from phones on the local network")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
  set(QN_DEB_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging/linux/debian)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QN_DEB_DIR}/conffiles ${QN_DEB_DIR}/postinst ${QN_DEB_DIR}/prerm ${QN_DEB_DIR}/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  include(CPack)

  # Only the release build is packaged; its test builds the package itself.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    enable_testing()
    # The system's interpreter, which install-deps.sh gives pytest (the tests' own search
    # runs only where the tests are built).
    find_program(QN_DEB_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
    add_test(NAME package.deb
      COMMAND ${QN_DEB_PYTHON} -m pytest -q -s -p no:cacheprovider test_deb.py
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests/package)
    set_tests_properties(package.deb PROPERTIES TIMEOUT 600
      ENVIRONMENT "QN_BUILD_DIR=${CMAKE_BINARY_DIR};QN_VERSION=${QN_VERSION}")
  endif()
endif()
