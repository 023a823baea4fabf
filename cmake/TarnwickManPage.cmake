# tarnwick_man_page(<executable target> <install component>): the man page
# <target>(1), made at build time from the built program's --help
# (cmake/man-from-help.sh), so the page always says what the program says.
# It is remade whenever the program is rebuilt, and installed in
# share/man/man1 with the given component.
function(tarnwick_man_page target component)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.1)
  add_custom_command(OUTPUT ${page}
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/man-from-help.sh $<TARGET_FILE:${target}> ${target}
            "${PROJECT_NAME} ${PROJECT_VERSION}" ${page}
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/man-from-help.sh
    COMMENT "Man page ${target}(1) from ${target} --help"
    VERBATIM)
  add_custom_target(${target}_man_page ALL DEPENDS ${page})
  set_property(TARGET ${target} PROPERTY TARNWICK_MAN_PAGE ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
