# Child processes (run hidden, captured and waited for), the process list and kill by id.
add_library(qv_platform_process STATIC ${CMAKE_CURRENT_LIST_DIR}/process.cpp)
target_include_directories(qv_platform_process PUBLIC ${PROJECT_SOURCE_DIR})

qv_unit_test(qv_platform_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  LIBS qv_platform_process
)
