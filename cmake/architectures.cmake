# packaging/architectures.json, the one table of the architectures: the
# tests and packages read it through these functions.
set(WORKBOOK_ARCHITECTURES ${PROJECT_SOURCE_DIR}/packaging/architectures.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${WORKBOOK_ARCHITECTURES})
file(READ ${WORKBOOK_ARCHITECTURES} workbook_architectures)
string(JSON count LENGTH "${workbook_architectures}")
math(EXPR workbook_last_architecture "${count} - 1")

# workbook_architecture(PROCESSOR DEB RPM): the Debian and RPM names of the
# architecture whose processor (uname -m) is PROCESSOR; RPM's is empty
# where Fedora ships none.
function(workbook_architecture processor deb rpm)
  foreach(i RANGE ${workbook_last_architecture})
    string(JSON found GET "${workbook_architectures}" ${i} processor)
    if(found STREQUAL processor)
      string(JSON deb_name GET "${workbook_architectures}" ${i} debian)
      string(JSON rpm_name GET "${workbook_architectures}" ${i} rpm)
      if(rpm_name STREQUAL "NOTFOUND" OR rpm_name STREQUAL "null")
        set(rpm_name "")
      endif()
      set(${deb} ${deb_name} PARENT_SCOPE)
      set(${rpm} ${rpm_name} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${processor}: no architecture of ${WORKBOOK_ARCHITECTURES}")
endfunction()

# workbook_preset_folder(PRESET VAR): the build folder CMakePresets.json
# gives the configure preset.
function(workbook_preset_folder preset var)
  file(READ ${PROJECT_SOURCE_DIR}/CMakePresets.json presets)
  string(JSON count LENGTH "${presets}" configurePresets)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${presets}" configurePresets ${i} name)
    if(name STREQUAL preset)
      string(JSON folder GET "${presets}" configurePresets ${i} binaryDir)
      string(REPLACE "\${sourceDir}" "${PROJECT_SOURCE_DIR}" folder "${folder}")
      set(${var} ${folder} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "CMakePresets.json has no configure preset ${preset}")
endfunction()

# workbook_image_programs(VAR PROGRAM): scripts/image's options naming each
# image architecture's program in its preset's build folder, the build
# machine's (the first) by PROGRAM.
function(workbook_image_programs var program)
  set(options --program ${program})
  foreach(i RANGE 1 ${workbook_last_architecture})
    string(JSON published GET "${workbook_architectures}" ${i} published)
    if(published)
      string(JSON name GET "${workbook_architectures}" ${i} debian)
      string(JSON preset GET "${workbook_architectures}" ${i} preset)
      workbook_preset_folder(${preset} folder)
      list(APPEND options --${name}-program ${folder}/workbook.cgi)
    endif()
  endforeach()
  set(${var} ${options} PARENT_SCOPE)
endfunction()
