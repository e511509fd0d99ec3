# Build-time values of the desktop client, rendered into settings.hpp.in.
# System proxy switch: the directory of the Windows tools it runs (reg, rundll32.exe,
# powershell.exe); this build puts its stand-ins there.
set(QV_WINDOWS_TOOLS_DIR "${CMAKE_BINARY_DIR}/windows-tools" CACHE PATH "Directory of the Windows tools")
