# The Windows install step: the program, zem-admin, the DLLs of vcpkg.json beside them, and
# windeployqt's Qt libraries, plug-ins and Russian translation. Not yet run on Windows.
if(NOT WIN32)
  return()
endif()

install(TARGETS zem zem-admin
  RUNTIME DESTINATION .
  RUNTIME_DEPENDENCIES
    PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
    POST_EXCLUDE_REGEXES "[Ss]ystem32/"
    DIRECTORIES "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/bin")
# The program reads Qt's texts from translations/qtbase_ru.qm beside itself.
if(ZEM_QT_RUSSIAN)
  install(FILES ${ZEM_QT_RUSSIAN} DESTINATION translations)
endif()
find_program(ZEM_WINDEPLOYQT windeployqt HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}"
  "${QT6_INSTALL_PREFIX}/tools/Qt6/bin" REQUIRED)
install(CODE "
  execute_process(
    COMMAND \"${ZEM_WINDEPLOYQT}\" --release --translations ru --no-system-d3d-compiler
            --no-opengl-sw \"\${CMAKE_INSTALL_PREFIX}/${ZEM_PROGRAM_NAME}.exe\"
    COMMAND_ERROR_IS_FATAL ANY)")
