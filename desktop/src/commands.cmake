# The bodies of the page's backend commands (account, nodes, commerce, community) and of the
# app-information and link commands; the shell's table calls them.
add_library(qv_commands STATIC
  ${CMAKE_CURRENT_LIST_DIR}/commands/backend_params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/account.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/nodes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/commerce.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/community.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/app_info.cpp
)
target_include_directories(qv_commands PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(qv_commands PUBLIC qv_backend qv_platform_process)

# Against the fake backend of tests/backend, which really encrypts.
qv_unit_test(qv_commands_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/backend/fake_backend.cpp
          ${CMAKE_CURRENT_LIST_DIR}/commands/commands_test.cpp
  LIBS qv_commands
  LABEL integration
)
add_dependencies(qv_commands_test quorvane_fake_backend)
target_compile_definitions(qv_commands_test PRIVATE
  QV_FAKE_BACKEND="${CMAKE_BINARY_DIR}/tests/backend/quorvane-fake-backend")
