# Cross toolchain for the driver images: clang++ targeting x86-64 Windows objects (COFF, MS x64
# ABI), linked by lld-link into PE32+ EFI boot-service drivers. No C or C++ runtime is available.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_AR llvm-ar-14)
set(CMAKE_RANLIB llvm-ranlib-14)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(DXE_BUILD efi CACHE STRING "" FORCE)
