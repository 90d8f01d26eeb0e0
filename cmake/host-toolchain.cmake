# Native Linux build of the same driver sources, linked with the emulated platform and tests.
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(DXE_BUILD host CACHE STRING "efi, host or fuzz")
