# Build-time values of the desktop client, rendered into settings.hpp.in.
# System proxy switch: the directory of the Windows tools it runs (reg, rundll32.exe,
# powershell.exe); this build puts its stand-ins there.
set(QV_WINDOWS_TOOLS_DIR "${CMAKE_BINARY_DIR}/windows-tools" CACHE PATH "Directory of the Windows tools")
# Core supervisor: the core's program (empty: only the Windows file "zarvex-client-windows.exe"
# in the resource directory and the working directory) and the speed tests' default address,
# the same connectivity check the core uses.
set(QV_CORE_PROGRAM "${CMAKE_BINARY_DIR}/bin/zarvex-client" CACHE STRING "The proxy core's program file")
set(QV_DEFAULT_TEST_URL "${ZARVEX_CONNECTIVITY_CHECK_URL}" CACHE STRING "Speed tests' default address")
