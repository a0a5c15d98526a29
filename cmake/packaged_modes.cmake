# Run by CPack once the packages are written: the .deb's members get the
# mode dpkg-deb gives them, whatever the umask of whoever builds.
foreach(package ${CPACK_PACKAGE_FILES})
  if(package MATCHES "\\.deb$")
    execute_process(COMMAND ${CPACK_WORKBOOK_PYTHON} ${CPACK_WORKBOOK_DEB_MODES} ${package}
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
