# The kelvane command line, build/kelvane, over the pst-cli library. The
# target is kelvane_cli; "kelvane" is the shared library's target.
include(GNUInstallDirs)
add_executable(kelvane_cli "${CMAKE_CURRENT_LIST_DIR}/app/main.cpp")
set_target_properties(kelvane_cli PROPERTIES OUTPUT_NAME kelvane)
target_link_libraries(kelvane_cli PRIVATE kelvane_pst_cli)

# `cmake --install` puts the executable in bin/ (component cli) and the
# documents its help names, with the README, in share/doc/kelvane/
# (component docs). The help finds them beside the executable, or names
# where they are installed.
install(TARGETS kelvane_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
file(GLOB kelvane_docs CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/../docs/*.md")
install(FILES ${kelvane_docs} "${CMAKE_CURRENT_LIST_DIR}/../README.md"
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
file(RELATIVE_PATH kelvane_docdir_from_bindir "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_DOCDIR}")
set_property(SOURCE "${CMAKE_CURRENT_LIST_DIR}/src/front/help_text.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
             KELVANE_INSTALL_DOCDIR="${CMAKE_INSTALL_FULL_DOCDIR}"
             KELVANE_DOCDIR_FROM_BINDIR="${kelvane_docdir_from_bindir}")

if(TARGET kelvane_pst_cli_tests)
  # The command-line tests run the executable itself.
  add_dependencies(kelvane_pst_cli_tests kelvane_cli)
  target_compile_definitions(kelvane_pst_cli_tests PRIVATE KELVANE_CLI_BINARY="$<TARGET_FILE:kelvane_cli>")
  # The installed command line and documents: installed into a fresh
  # prefix, the executable runs, its help names the installed documents,
  # and every document it names is there.
  add_test(NAME cli_install
    COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/tests/install_check.sh" "${CMAKE_BINARY_DIR}")
  set_tests_properties(cli_install PROPERTIES TIMEOUT 120)
endif()
