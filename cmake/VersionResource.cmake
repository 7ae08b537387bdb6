# Windows version information and icon for a program: FileVersion and
# ProductVersion are `version` (KALMET_VERSION), the numbers of its main part
# padded to four; OriginalFilename is `name` plus ".exe".
function(kalmet_version_resource target name description version)
  if(NOT WIN32)
    return()
  endif()
  string(REGEX REPLACE "-.*" "" numbers "${version}")
  string(REPLACE "." ";" numbers "${numbers}")
  list(LENGTH numbers count)
  while(count LESS 4)
    list(APPEND numbers 0)
    list(LENGTH numbers count)
  endwhile()
  list(SUBLIST numbers 0 4 numbers)
  string(REPLACE ";" "," KALMET_RC_NUMBERS "${numbers}")
  set(KALMET_RC_VERSION "${version}")
  set(KALMET_RC_DESCRIPTION "${description}")
  set(KALMET_RC_NAME "${name}")
  set(KALMET_RC_ICON "${PROJECT_SOURCE_DIR}/packaging/kalmet.ico")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/version.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc @ONLY)
  enable_language(RC)
  target_sources(${target} PRIVATE
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
endfunction()
