# cpack -G DEB: a Debian package that installs the program in Debian's CGI
# folder and the server configurations in Debian's places, enables none of them, and
# passes lintian. Its bytes depend only on the commit: its times are
# SOURCE_DATE_EPOCH, the last commit's unless set.
set(WORKBOOK_MAINTAINER "The workbook-cgi authors <workbook-cgi@example.org>"
    CACHE STRING "The .deb's Maintainer field; a distributor sets their own")
set(debian ${PROJECT_SOURCE_DIR}/packaging/debian)
set(staged ${PROJECT_BINARY_DIR}/debian)

# The installed program's path as Debian's files name it, without the root.
string(REGEX REPLACE "^/" "" WORKBOOK_CGI_FILE "${WORKBOOK_CGI}")

# The C library is linked in, so its copyright goes with the program.
if(WORKBOOK_MUSL)
  set(WORKBOOK_LIBC_COPYRIGHT "Files: ${WORKBOOK_CGI_FILE}
Copyright: 2026 The workbook-cgi authors
 2005-2020 Rich Felker, et al.
Comment: Linked statically against musl's C library.
License: Expat
")
  set(WORKBOOK_LIBC_LICENSE "")
else()
  set(WORKBOOK_LIBC_COPYRIGHT "Files: ${WORKBOOK_CGI_FILE}
Copyright: 2026 The workbook-cgi authors
 1991-2023 Free Software Foundation, Inc.
Comment: Linked statically against the GNU C Library.
License: Expat and LGPL-2.1+
")
  set(WORKBOOK_LIBC_LICENSE "
License: LGPL-2.1+
 On Debian systems, the complete text of the GNU Lesser General Public
 License version 2.1 can be found in /usr/share/common-licenses/LGPL-2.1.")
endif()
configure_file(${debian}/copyright.in ${staged}/copyright @ONLY)

# Debian wants the changelog compressed with gzip -9n: no name, no time. A
# package with a Debian revision names it changelog.Debian.gz.
find_program(WORKBOOK_GZIP gzip REQUIRED)
set(WORKBOOK_DEB_CHANGELOG ${CMAKE_INSTALL_FULL_DOCDIR}/changelog.Debian.gz)
cmake_path(GET WORKBOOK_DEB_CHANGELOG FILENAME changelog)
string(REGEX REPLACE "^/" "" WORKBOOK_DEB_CHANGELOG_FILE "${WORKBOOK_DEB_CHANGELOG}")
add_custom_command(OUTPUT ${staged}/${changelog}
  COMMAND ${WORKBOOK_GZIP} -9nc ${debian}/changelog > ${staged}/${changelog}
  DEPENDS ${debian}/changelog VERBATIM)
add_custom_target(workbook_changelog ALL DEPENDS ${staged}/${changelog})

install(FILES ${staged}/copyright ${staged}/${changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(WORKBOOK_LINTIAN_OVERRIDES ${CMAKE_INSTALL_FULL_DATADIR}/lintian/overrides/workbook-cgi)
configure_file(${debian}/lintian-overrides.in ${staged}/lintian-overrides @ONLY)
cmake_path(GET WORKBOOK_LINTIAN_OVERRIDES PARENT_PATH lintian_folder)
install(FILES ${staged}/lintian-overrides DESTINATION ${lintian_folder}
        RENAME workbook-cgi)

# Files under /etc are the administrator's: dpkg keeps their edits.
file(WRITE ${staged}/conffiles "")
foreach(conffile ${WORKBOOK_CONFFILES})
  file(APPEND ${staged}/conffiles "${conffile}\n")
endforeach()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_CONTACT "${WORKBOOK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "CGI program that answers with a fixed spreadsheet table")
# Lines of at most 80 characters, as Debian's tools show them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "workbook.cgi answers every request with the same response: the header"
  "Content-type: application/vnd.ms-excel and an HTML document holding one"
  "table of eight rows and two columns, which a browser hands to the"
  "spreadsheet application registered for that type."
  ""
  "It reads no argument, environment variable or input and always exits 0."
  "It is a static position-independent executable that loads no shared"
  "library, so a request pays only for starting a process."
  ""
  "Configurations for lighttpd, Apache httpd (mod_cgi or mod_cgid) and nginx"
  "with fcgiwrap are installed, and none is enabled. The steps that enable"
  "one, for the server you run:${WORKBOOK_DEB_ENABLE}"
  "The same steps head each configuration file.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Neither a package's folders nor the .deb's members may take the umask of
# whoever builds: the same sources give the same bytes from 077 as from 022.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/staged_modes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaged_modes.cmake)
find_program(CPACK_WORKBOOK_PYTHON python3 REQUIRED)
set(CPACK_WORKBOOK_DEB_MODES ${CMAKE_CURRENT_LIST_DIR}/deb_member_modes.py)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${WORKBOOK_PACKAGE_REVISION})
set(WORKBOOK_DEB_VERSION ${PROJECT_VERSION}-${WORKBOOK_PACKAGE_REVISION})
# The target's architecture, not the build machine's, in Debian's and RPM's
# names (RPM's empty for 32-bit ARM).
workbook_architecture(${CMAKE_SYSTEM_PROCESSOR} deb_architecture rpm_architecture)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_architecture})
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "${WORKBOOK_DEB_SUGGESTS}")
# Removing the package disables what the administrator enabled.
foreach(script prerm postrm)
  configure_file(${debian}/${script}.in ${staged}/${script} @ONLY)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${staged}/conffiles ${staged}/prerm
    ${staged}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# cpack -G RPM: the package in Fedora's layout (the install component
# "fedora"), which rpmlint passes with the filters of packaging/rpm/rpmlintrc.
# Its bytes depend only on the commit: the build time and every file's time
# are SOURCE_DATE_EPOCH, and the build host a fixed name.
set(WORKBOOK_URL "https://example.org/workbook-cgi" CACHE STRING
    "The .rpm's URL field; a distributor sets their own")
# Fedora and RHEL ship no 32-bit ARM: an armhf build has no .rpm.
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${rpm_architecture})
set(CPACK_RPM_PACKAGE_RELEASE ${WORKBOOK_PACKAGE_REVISION})
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(WORKBOOK_RPM_FILE "")
if(CPACK_RPM_PACKAGE_ARCHITECTURE)
  set(WORKBOOK_RPM_FILE
      ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_RPM_PACKAGE_RELEASE}.${CPACK_RPM_PACKAGE_ARCHITECTURE}.rpm)
endif()
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_URL "${WORKBOOK_URL}")
set(CPACK_RPM_PACKAGE_VENDOR "The workbook-cgi authors")
set(CPACK_RPM_PACKAGE_GROUP Applications/Internet)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
# rpm takes the static PIE's hash table for a need of a dynamic loader; the
# program needs none, nor anything else.
set(CPACK_RPM_PACKAGE_AUTOREQ no)
# Fedora's rule for a file in /etc/httpd/conf.d: require the package that
# owns the folder, not httpd itself.
set(CPACK_RPM_PACKAGE_REQUIRES httpd-filesystem)
string(JOIN "\n" CPACK_RPM_PACKAGE_DESCRIPTION
  "workbook.cgi answers every request with the same response: the header"
  "Content-type: application/vnd.ms-excel and an HTML document holding one"
  "table of eight rows and two columns, which a browser hands to the"
  "spreadsheet application registered for that type. It reads no input and"
  "loads no shared library."
  ""
  "The program is installed as ${WORKBOOK_FEDORA_CGI}, and Apache httpd's"
  "configuration as ${WORKBOOK_FEDORA_CONFFILES}, which maps"
  "/workbook.xls and /cgi-bin/workbook.cgi to it with the deployment's"
  "limits. It takes effect at httpd's next start or reload; as root:"
  "${WORKBOOK_RPM_ENABLE}"
  "Examples for lighttpd and nginx are in ${WORKBOOK_FEDORA_DOC}/examples.")
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_SOURCE_DIR}/packaging/rpm/changelog)
# An administrator's edit of a configuration file stays through an upgrade.
list(TRANSFORM WORKBOOK_FEDORA_CONFFILES PREPEND "%config(noreplace) " OUTPUT_VARIABLE conffiles)
set(CPACK_RPM_USER_FILELIST ${conffiles} "%license ${WORKBOOK_FEDORA_LICENSE}")
# Folders that httpd's and the system's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /etc/httpd /etc/httpd/conf.d
    /var /var/www /var/www/cgi-bin /usr/share/licenses)
string(JOIN "\n" CPACK_RPM_SPEC_MORE_DEFINE
  "%define packager ${WORKBOOK_MAINTAINER}"
  "%define _buildhost reproducible"
  "%define use_source_date_epoch_as_buildtime 1"
  "%define clamp_mtime_to_source_date_epoch 1"
  "%define _build_id_links none")

configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack_config.cmake.in ${staged}/cpack_config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${staged}/cpack_config.cmake)
include(CPack)
