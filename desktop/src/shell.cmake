# The shell: process entry, the window with its embedded page, and the command dispatcher.
pkg_check_modules(QV_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(QV_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

add_executable(qv_embed_assets ${PROJECT_SOURCE_DIR}/desktop/tools/embed_assets.cpp)
target_link_libraries(qv_embed_assets PRIVATE PkgConfig::QV_BROTLI)

# An object library holding `function`, the asset table of every file below dir. A dir that does
# not exist gives a placeholder page; run cmake again once it has been built.
function(qv_embed_assets target dir function)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND qv_embed_assets ${dir} ${out} ${function}
    DEPENDS qv_embed_assets ${files}
    COMMENT "Embedding ${dir}")
  add_library(${target} OBJECT ${out})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

set(QV_WEB_DIST ${PROJECT_SOURCE_DIR}/web/dist)
qv_embed_assets(qv_shell_page_assets ${QV_WEB_DIST} embedded_assets)

add_library(qv_shell STATIC ${CMAKE_CURRENT_LIST_DIR}/lib.cpp ${CMAKE_CURRENT_LIST_DIR}/assets.cpp)
target_include_directories(qv_shell PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(qv_shell PUBLIC qv_records qv_asio PkgConfig::QV_WEBKIT PkgConfig::QV_BROTLI)
# The command rows of each subsystem that this tree builds.
set(QV_SHELL_TABLE_COMPLETE 1)
foreach(part backend proxy vpn commands)
  if(TARGET qv_${part})
    string(TOUPPER ${part} upper)
    target_compile_definitions(qv_shell PRIVATE QV_SHELL_HAS_${upper}=1)
    target_link_libraries(qv_shell PUBLIC qv_${part})
  else()
    set(QV_SHELL_TABLE_COMPLETE 0)
  endif()
endforeach()

add_executable(QuorvaneVPN ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(QuorvaneVPN PRIVATE qv_shell qv_shell_page_assets)
set_target_properties(QuorvaneVPN PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

qv_embed_assets(qv_shell_test_assets ${CMAKE_CURRENT_LIST_DIR}/testdata/shell_assets test_assets)
qv_unit_test(qv_shell_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lib_test.cpp ${CMAKE_CURRENT_LIST_DIR}/assets_test.cpp
  LIBS qv_shell qv_shell_page_assets qv_shell_test_assets
)
target_compile_definitions(qv_shell_test PRIVATE
  QV_SHELL_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata/shell_assets"
  QV_WEB_DIST="${QV_WEB_DIST}" QV_SHELL_TABLE_COMPLETE=${QV_SHELL_TABLE_COMPLETE})

# The real start-up and window with a page that calls greet through the bridge, under Xvfb.
qv_embed_assets(qv_shell_smoke_assets ${CMAKE_CURRENT_LIST_DIR}/testdata/smoke_page embedded_assets)
add_executable(qv_shell_smoke ${CMAKE_CURRENT_LIST_DIR}/shell_smoke_main.cpp)
target_link_libraries(qv_shell_smoke PRIVATE qv_shell qv_shell_smoke_assets)
if(TARGET qv_windows_tools)
  add_dependencies(qv_shell_smoke qv_windows_tools)  # the close clean-up runs the stand-in tools
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME shell_window_smoke
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/shell_smoke_test.py
                 $<TARGET_FILE:qv_shell_smoke>)
set_tests_properties(shell_window_smoke PROPERTIES LABELS e2e TIMEOUT 120 SKIP_RETURN_CODE 77
  ENVIRONMENT "QV_REGISTRY_FILE=${CMAKE_CURRENT_BINARY_DIR}/shell_smoke_registry")
