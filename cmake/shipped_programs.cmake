# ship_program(TARGET DESCRIPTION): makes TARGET one of the programs that go
# into the packages. DESCRIPTION is its French file description on Windows.
# write_shipped_programs_list(): writes <build>/shipped-programs.txt, the file
# names of those programs one a line, which scripts/package.sh reads.
if(WIN32)
  enable_language(RC)
  set(SHIPPED_ICON ${CMAKE_BINARY_DIR}/packaging/program.ico)
  add_custom_command(OUTPUT ${SHIPPED_ICON}
    COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/windows/make_icon.sh ${SHIPPED_ICON}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/make_icon.sh
    COMMENT "Icon of the Windows programs")
  add_custom_target(shipped_icon DEPENDS ${SHIPPED_ICON})
  # The year of the copyright line: SOURCE_DATE_EPOCH's when it is set.
  string(TIMESTAMP SHIPPED_YEAR "%Y" UTC)
endif()

set_property(GLOBAL PROPERTY SHIPPED_PROGRAMS "")

function(ship_program target description)
  set_property(GLOBAL APPEND PROPERTY SHIPPED_PROGRAMS ${target})
  if(WIN32)
    # Version information, manifest and icon, compiled by windres.
    set(PROGRAM_NAME ${target})
    set(PROGRAM_DESCRIPTION ${description})
    set(MANIFEST_FILE ${CMAKE_BINARY_DIR}/packaging/${target}.manifest)
    set(ICON_FILE ${SHIPPED_ICON})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest.in ${MANIFEST_FILE} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in
                   ${CMAKE_BINARY_DIR}/packaging/${target}.rc @ONLY)
    set_source_files_properties(${CMAKE_BINARY_DIR}/packaging/${target}.rc TARGET_DIRECTORY ${target} PROPERTIES
      OBJECT_DEPENDS "${MANIFEST_FILE};${SHIPPED_ICON}")
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/packaging/${target}.rc)
    add_dependencies(${target} shipped_icon)
  else()
    # Runs on any Linux of its processor: no shared library needed, not even the C library.
    target_link_options(${target} PRIVATE -static $<$<CONFIG:Release>:-s>)
  endif()
endfunction()

function(write_shipped_programs_list)
  get_property(programs GLOBAL PROPERTY SHIPPED_PROGRAMS)
  set(lines "")
  foreach(target IN LISTS programs)
    string(APPEND lines "$<TARGET_FILE_NAME:${target}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/shipped-programs.txt CONTENT "${lines}")
endfunction()
