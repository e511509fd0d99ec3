# The clipboard reader: wl-paste or xclip in place of the Windows clipboard.
add_library(qv_platform_clipboard STATIC ${CMAKE_CURRENT_LIST_DIR}/clipboard.cpp)
target_include_directories(qv_platform_clipboard PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_platform_clipboard PUBLIC qv_records qv_platform_process)

qv_unit_test(qv_platform_clipboard_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_test.cpp
  LIBS qv_platform_clipboard
)
