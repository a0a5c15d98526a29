# cpack -G DEB: a Debian package that installs /usr/lib/cgi-bin/workbook.cgi.
set(CPACK_PACKAGE_NAME workbook-cgi)
set(CPACK_PACKAGE_CONTACT "workbook-cgi developers <workbook-cgi@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "CGI program that answers with a fixed spreadsheet table")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lighttpd | apache2 | nginx, fcgiwrap")
include(CPack)
