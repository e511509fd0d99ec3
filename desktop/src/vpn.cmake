# Proxy-core supervisor, speed-test commands, core start configuration and the local HTTP proxy.
add_library(qv_vpn STATIC
  ${CMAKE_CURRENT_LIST_DIR}/core_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vpn_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/speed_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vpn_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socks5_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_proxy.cpp
)
target_include_directories(qv_vpn PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(qv_vpn PUBLIC qv_records qv_platform_process qv_proxy qv_asio CURL::libcurl)

qv_unit_test(qv_vpn_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_config_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/proxy_request_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/vpn_manager_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/http_proxy_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/vpn_commands_test.cpp
  LIBS qv_vpn
)

# The end-to-end tests drive the supervisor, the tunnel commands and the proxy through this
# program, against the built core, the Go test node and the stand-in Windows tools.
add_executable(qv_vpn_probe ${CMAKE_CURRENT_LIST_DIR}/vpn_probe.cpp)
target_link_libraries(qv_vpn_probe PRIVATE qv_vpn)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME e2e_vpn
         COMMAND ${Python3_EXECUTABLE} -m unittest -v test_vpn.py
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/e2e)
set_tests_properties(e2e_vpn PROPERTIES LABELS e2e TIMEOUT 600 ENVIRONMENT
  "ZARVEX_CLIENT=${CMAKE_BINARY_DIR}/bin/zarvex-client;ZARVEX_TEST_NODE=${CMAKE_BINARY_DIR}/tests/node/zarvex-test-node;QV_VPN_PROBE=$<TARGET_FILE:qv_vpn_probe>;QV_WINDOWS_TOOLS_DIR=${QV_WINDOWS_TOOLS_DIR};PYTHONDONTWRITEBYTECODE=1")
