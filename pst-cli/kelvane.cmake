# The kelvane command line, build/kelvane, over the pst-cli library. The
# target is kelvane_cli; "kelvane" is the shared library's target.
if(TARGET kelvane_pst_cli)
  add_executable(kelvane_cli "${CMAKE_CURRENT_LIST_DIR}/app/main.cpp")
  set_target_properties(kelvane_cli PROPERTIES OUTPUT_NAME kelvane)
  target_link_libraries(kelvane_cli PRIVATE kelvane_pst_cli)
  if(TARGET kelvane_pst_cli_tests)
    # The command-line tests run the executable itself.
    add_dependencies(kelvane_pst_cli_tests kelvane_cli)
    target_compile_definitions(kelvane_pst_cli_tests PRIVATE KELVANE_CLI_BINARY="$<TARGET_FILE:kelvane_cli>")
  endif()
endif()
