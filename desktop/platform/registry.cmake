# The per-user registry file and the stand-ins for the Windows tools that read and write it:
# reg, rundll32.exe (WinINet refresh) and powershell.exe (one registry statement). They are
# built into QV_WINDOWS_TOOLS_DIR under the tools' own names, where the proxy switch runs them.
add_library(qv_platform_registry STATIC ${CMAKE_CURRENT_LIST_DIR}/registry_store.cpp)
target_include_directories(qv_platform_registry PUBLIC ${PROJECT_SOURCE_DIR})

foreach(tool reg rundll32 powershell)
  add_executable(qv_${tool}_tool ${CMAKE_CURRENT_LIST_DIR}/${tool}_tool.cpp)
  target_link_libraries(qv_${tool}_tool PRIVATE qv_platform_registry)
  set_target_properties(qv_${tool}_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QV_WINDOWS_TOOLS_DIR})
endforeach()
set_target_properties(qv_reg_tool PROPERTIES OUTPUT_NAME reg)
set_target_properties(qv_rundll32_tool PROPERTIES OUTPUT_NAME rundll32 SUFFIX .exe)
set_target_properties(qv_powershell_tool PROPERTIES OUTPUT_NAME powershell SUFFIX .exe)
add_custom_target(qv_windows_tools DEPENDS qv_reg_tool qv_rundll32_tool qv_powershell_tool)
