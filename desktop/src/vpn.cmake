# Proxy-core supervisor, speed-test commands, core start configuration and the local HTTP proxy.
add_library(qv_vpn STATIC
  ${CMAKE_CURRENT_LIST_DIR}/core_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vpn_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/speed_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socks5_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_proxy.cpp
)
target_include_directories(qv_vpn PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(qv_vpn PUBLIC qv_records qv_platform_process qv_asio CURL::libcurl)

qv_unit_test(qv_vpn_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_config_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/proxy_request_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/vpn_manager_test.cpp
  LIBS qv_vpn
)

# The end-to-end tests drive the supervisor and the proxy through this program.
add_executable(qv_vpn_probe ${CMAKE_CURRENT_LIST_DIR}/vpn_probe.cpp)
target_link_libraries(qv_vpn_probe PRIVATE qv_vpn)
