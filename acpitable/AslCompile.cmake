# acpi_compile_asl(TARGET OUTDIR SOURCES...): compiles each ASL source (AML definition blocks and
# data tables alike) with ACPICA's iasl into OUTDIR/<name>.aml, warnings counted as errors, and
# adds TARGET that builds them all. A missing iasl fails the build rather than skipping tables.
function(acpi_compile_asl target outdir)
  find_program(DXE_IASL iasl)
  if(NOT DXE_IASL)
    set(DXE_IASL iasl)
  endif()
  set(outputs "")
  foreach(source IN LISTS ARGN)
    get_filename_component(name ${source} NAME_WE)
    set(out ${outdir}/${name}.aml)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
      COMMAND ${DXE_IASL} -vs -we -p ${outdir}/${name} ${source}
      DEPENDS ${source}
      COMMENT "iasl ${name}"
      VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
