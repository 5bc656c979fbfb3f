# The Windows install step: the clerk's folder, `cmake --install build/windows --prefix DIR`
# (make windows lays it out in build/windows/deploy). Beside the program and zem-admin: the
# DLLs they load, found by reading the executables' import tables, the Qt plug-ins the program
# needs (the Windows platform, its style, TLS through Schannel, the image formats), Qt's Russian
# texts in translations/ and the empty Data/ folder that the settings file goes in.
if(NOT WIN32)
  return()
endif()

if(MSVC)
  # The MSVC build with the libraries of vcpkg.json; not yet run on Windows.
  install(TARGETS zem zem-admin
    RUNTIME DESTINATION .
    RUNTIME_DEPENDENCIES
      PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
      POST_EXCLUDE_REGEXES "[Ss]ystem32/"
      DIRECTORIES "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/bin")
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
  return()
endif()

# MinGW-w64, cross-compiled here: CMake's RUNTIME_DEPENDENCIES refuses a cross build, so the
# install step reads the import tables itself (WindowsDeployDlls.cmake).
if(NOT ZEM_QT_RUSSIAN)
  message(FATAL_ERROR "The Windows folder needs qtbase_ru.qm: set ZEM_QT_RUSSIAN "
                      "(Debian's qt6-translations-l10n has it)")
endif()
find_program(ZEM_MINGW_OBJDUMP NAMES ${ZEM_MINGW}-objdump x86_64-w64-mingw32-objdump REQUIRED)
find_program(ZEM_MINGW_STRIP NAMES ${ZEM_MINGW}-strip x86_64-w64-mingw32-strip REQUIRED)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
  OUTPUT_VARIABLE ZEM_MINGW_LIBSTDCXX OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(ZEM_MINGW_RUNTIME_DIR "${ZEM_MINGW_LIBSTDCXX}" DIRECTORY)
set(ZEM_QT_PLUGIN_DIR "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}")
set(ZEM_DEPLOYED_PLUGINS
  platforms/qwindows.dll styles/qwindowsvistastyle.dll
  tls/qschannelbackend.dll tls/qcertonlybackend.dll
  imageformats/qico.dll imageformats/qjpeg.dll imageformats/qgif.dll)
# Where the DLLs come from: the Windows builds of Qt and the libraries, the MinGW runtime.
set(ZEM_DLL_DIRECTORIES "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}" "${ZEM_WINDOWS_PREFIX}/bin"
  "${ZEM_MINGW_RUNTIME_DIR}" "/usr/${ZEM_MINGW}/lib")

install(TARGETS zem zem-admin RUNTIME DESTINATION .)
foreach(plugin ${ZEM_DEPLOYED_PLUGINS})
  get_filename_component(kind ${plugin} DIRECTORY)
  install(FILES "${ZEM_QT_PLUGIN_DIR}/${plugin}" DESTINATION ${kind})
endforeach()
install(FILES ${ZEM_QT_RUSSIAN} DESTINATION translations)
install(DIRECTORY DESTINATION Data)
# libpq.dll is loaded at the first PostgreSQL connection only, so no import table names it.
set(ZEM_DEPLOYED_LIBRARIES "${ZEM_WINDOWS_PREFIX}/bin/libpq.dll")
install(FILES ${ZEM_DEPLOYED_LIBRARIES} DESTINATION .)
set(ZEM_DEPLOY_FILES)
foreach(file "${ZEM_PROGRAM_NAME}.exe" zem-admin.exe ${ZEM_DEPLOYED_PLUGINS} libpq.dll)
  list(APPEND ZEM_DEPLOY_FILES "\${CMAKE_INSTALL_PREFIX}/${file}")
endforeach()
install(CODE "
  set(FILES \"${ZEM_DEPLOY_FILES}\")
  set(DIRECTORIES \"${ZEM_DLL_DIRECTORIES}\")
  set(DEST \"\${CMAKE_INSTALL_PREFIX}\")
  set(OBJDUMP \"${ZEM_MINGW_OBJDUMP}\")
  set(STRIP \"${ZEM_MINGW_STRIP}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/WindowsDeployDlls.cmake\")
")

# The installer, ZEM19-setup-1.<release>.exe in the build folder, made by NSIS (Debian's nsis)
# from the clerk's folder laid out anew in deploy/ (packaging/windows/zem19.nsi).
find_program(ZEM_MAKENSIS makensis)
if(ZEM_MAKENSIS)
  set(ZEM_DEPLOY_DIR ${CMAKE_BINARY_DIR}/deploy)
  set(ZEM_INSTALLER ${CMAKE_BINARY_DIR}/ZEM19-setup-1.${ZEM_RELEASE_SEQUENCE}.exe)
  add_custom_target(windows-installer
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZEM_DEPLOY_DIR}
    COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${ZEM_DEPLOY_DIR} --strip
    COMMAND ${ZEM_MAKENSIS} -V2 -NOCD -DDEPLOY=${ZEM_DEPLOY_DIR} -DOUTFILE=${ZEM_INSTALLER}
            -DRELEASE=${ZEM_RELEASE_SEQUENCE}
            -DICON=${CMAKE_BINARY_DIR}/src/app/icons/zem19.ico
            ${CMAKE_SOURCE_DIR}/packaging/windows/zem19.nsi
    DEPENDS zem zem-admin
    COMMENT "Building ${ZEM_INSTALLER}"
    VERBATIM)
endif()
