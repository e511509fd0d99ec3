# Build-time values of the desktop client, rendered into settings.hpp.in.
