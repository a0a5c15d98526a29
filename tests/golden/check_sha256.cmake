# Guards the golden response against an accidental edit: its hash is fixed.
file(SHA256 ${FILE} actual)
if(NOT actual STREQUAL SHA256)
  message(FATAL_ERROR "${FILE}: sha256 ${actual}, want ${SHA256}")
endif()
