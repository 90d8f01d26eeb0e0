# The build helpers shared by every folder. A component is a group of driver sources: an object
# library in the efi build and a static library in the host build. An image is a set of
# components linked by lld-link into a .efi file (efi build only).

set(DXE_EFI_FLAGS
  --target=x86_64-unknown-windows -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -mno-red-zone
  -mno-stack-arg-probe -fno-stack-protector -ffunction-sections -fdata-sections
  -Wglobal-constructors -Werror -Wall -Wextra -Wno-unused-parameter)
set(DXE_DRIVER_HOST_FLAGS -Wglobal-constructors -Wall -Wextra -Wno-unused-parameter)

# dxe_component(NAME SOURCES... [DEPS other components...])
function(dxe_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS" ${ARGN})
  if(DXE_BUILD STREQUAL "efi")
    add_library(${name} OBJECT ${C_SOURCES})
    target_compile_options(${name} PRIVATE ${DXE_EFI_FLAGS})
  else()
    add_library(${name} STATIC ${C_SOURCES})
    target_compile_options(${name} PRIVATE ${DXE_DRIVER_HOST_FLAGS})
    if(C_DEPS)
      target_link_libraries(${name} PUBLIC ${C_DEPS})
    endif()
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# dxe_image(NAME ENTRY symbol COMPONENTS...): NAME.efi from the components' objects.
function(dxe_image name)
  cmake_parse_arguments(I "" "ENTRY" "COMPONENTS" ${ARGN})
  if(NOT DXE_BUILD STREQUAL "efi")
    return()
  endif()
  set(objects "")
  foreach(c IN LISTS I_COMPONENTS)
    list(APPEND objects "$<TARGET_OBJECTS:${c}>")
  endforeach()
  set(out ${PROJECT_BINARY_DIR}/${name}.efi)
  add_custom_command(
    OUTPUT ${out}
    COMMAND lld-link-14 /nologo /subsystem:efi_boot_service_driver /nodefaultlib /dll /entry:${I_ENTRY}
            /base:0x180000000 /opt:ref /debug:none /out:${out} ${objects}
    DEPENDS ${I_COMPONENTS} ${objects}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}.efi")
  add_custom_target(${name} ALL DEPENDS ${out})
endfunction()

# dxe_test(NAME SOURCES... LIBS...): a GoogleTest binary registered with CTest (host build only).
function(dxe_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT DXE_BUILD STREQUAL "host")
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "DXE_EFI_DIR=${DXE_EFI_DIR}")
endfunction()
