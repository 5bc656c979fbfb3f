# The Debian package, `make package`: the program in a folder of its own, /opt/zem19, so that
# its settings file stays in Data/ beside the executable; Data is a link to /etc/opt/zem19,
# where the administrator writes the file with zem-admin (docs/package.md).
# That folder is configuration: dpkg's remove keeps it, its purge deletes it.
# Qt's Russian texts come with the package qt6-translations-l10n, which the program reads from
# Qt's own translations folder. Not in the sanitizer and fuzz builds.
if(WIN32 OR ZEM_SANITIZE OR ZEM_FUZZ)
  return()
endif()

set(ZEM_PACKAGE_FOLDER /opt/zem19)
install(TARGETS zem zem-admin RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/zem19.desktop DESTINATION /usr/share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION /usr/share/doc/zem19)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION /usr/share/lintian/overrides RENAME zem19)

set(ZEM_ICON_SIZES 48 256)
set(ZEM_PACKAGE_FILES ${CMAKE_BINARY_DIR}/package)
foreach(size ${ZEM_ICON_SIZES})
  set(icon ${ZEM_PACKAGE_FILES}/icons/${size}/zem19.png)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEM_PACKAGE_FILES}/icons/${size}
    COMMAND zem-icon ${icon} ${size}
    DEPENDS zem-icon)
  list(APPEND ZEM_PACKAGE_OUTPUTS ${icon})
  install(FILES ${icon} DESTINATION /usr/share/icons/hicolor/${size}x${size}/apps)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zem19)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION}.${ZEM_RELEASE_SEQUENCE})
set(ZEM_PACKAGE_MAINTAINER "Academic-records office <zem19@records.university.example>" CACHE
  STRING "Maintainer of the Debian package: name and mail address")
set(CPACK_PACKAGE_CONTACT "${ZEM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "record of academic performance for a dean's office")
set(CPACK_PACKAGE_DESCRIPTION
  "ZEM 19 registers the exam sheets that students bring back to the dean's office,\n\
takes the marks they carry into the academic-records database and writes every\n\
change of a grade record to the database's audit table.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${ZEM_PACKAGE_FOLDER})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program loads the SQL Server driver and libpq only when it connects to such a server,
# so shlibdeps cannot see them.
# The reports' PDF is set in DejaVu Sans, which has every Cyrillic letter.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n, tdsodbc, libpq5, adduser, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# postinst makes the clerks' group zem19 (adduser's addgroup); postrm keeps /etc/opt/zem19 at
# remove, saying so, and deletes it at purge. Both honour DPKG_ROOT.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/postrm)

# A native package's change log, compressed without a time stamp as Debian wants it.
string(TIMESTAMP ZEM_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${ZEM_PACKAGE_FILES}/changelog @ONLY)
add_custom_command(OUTPUT ${ZEM_PACKAGE_FILES}/changelog.gz
  COMMAND gzip -9nkf ${ZEM_PACKAGE_FILES}/changelog
  DEPENDS ${ZEM_PACKAGE_FILES}/changelog)
list(APPEND ZEM_PACKAGE_OUTPUTS ${ZEM_PACKAGE_FILES}/changelog.gz)
install(FILES ${ZEM_PACKAGE_FILES}/changelog.gz DESTINATION /usr/share/doc/zem19)

# Data/ beside the program is the administrator's folder in /etc/opt.
file(MAKE_DIRECTORY ${ZEM_PACKAGE_FILES}/etc)
file(CREATE_LINK /etc/opt/zem19 ${ZEM_PACKAGE_FILES}/Data SYMBOLIC)
install(FILES ${ZEM_PACKAGE_FILES}/Data DESTINATION .)
install(DIRECTORY ${ZEM_PACKAGE_FILES}/etc/ DESTINATION /etc/opt/zem19)

add_custom_target(zem-package-files ALL DEPENDS ${ZEM_PACKAGE_OUTPUTS})
include(CPack)
