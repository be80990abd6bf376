# Checks the shipped image's PE headers: machine, subsystem, entry point at ImageEntry (per the
# linker map), no import table, relocatable with a base relocation table wherever the image holds
# absolute addresses, 4 KiB section alignment, NX compatible, code not writable and data not
# executable.
find_program(READOBJ NAMES llvm-readobj llvm-readobj-14 REQUIRED)
execute_process(COMMAND ${READOBJ} --file-headers --sections ${IMAGE} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "llvm-readobj failed on ${IMAGE}")
endif()
function(expect pattern what)
  if(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "image check failed: ${what} (pattern: ${pattern})")
  endif()
endfunction()
expect("Machine: IMAGE_FILE_MACHINE_AMD64" "machine AMD64")
expect("Magic: 0x20B" "PE32+")
expect("Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER" "boot service driver subsystem")
expect("SectionAlignment: 4096" "4 KiB section alignment")
expect("IMAGE_DLL_CHARACTERISTICS_NX_COMPAT" "NX compatible")
expect("ImportTableRVA: 0x0" "no import table")
expect("ImportTableSize: 0x0" "no import table")
expect("IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE" "relocatable (dynamic base)")
if(out MATCHES "IMAGE_FILE_RELOCS_STRIPPED")
  message(FATAL_ERROR "image check failed: relocations stripped, the image could only load at its base")
endif()

# Base relocations: the driver's tables of routine pointers (channel list, Setup hooks, status
# names) hold absolute addresses, so the image must carry a base relocation table in .reloc.
string(REGEX MATCH "BaseRelocationTableRVA: (0x[0-9A-F]+)" _ "${out}")
if(NOT CMAKE_MATCH_1 OR CMAKE_MATCH_1 STREQUAL "0x0")
  message(FATAL_ERROR "image check failed: no base relocation table")
endif()
expect("Name: \\.reloc" "a .reloc section")

# Entry point: AddressOfEntryPoint + ImageBase equals ImageEntry's address in the map.
string(REGEX MATCH "AddressOfEntryPoint: (0x[0-9A-F]+)" _ "${out}")
set(entry_rva ${CMAKE_MATCH_1})
string(REGEX MATCH "ImageBase: (0x[0-9A-F]+)" _ "${out}")
set(image_base ${CMAKE_MATCH_1})
math(EXPR entry_va "${entry_rva} + ${image_base}" OUTPUT_FORMAT HEXADECIMAL)
# Map lines of publics: "<section>:<offset>  <name>  <Rva+Base>  <object>".
file(STRINGS ${MAP} map_lines REGEX "^ *[0-9a-fA-F]+:[0-9a-fA-F]+ +ImageEntry +[0-9a-fA-F]+ ")
list(LENGTH map_lines n)
if(n EQUAL 0)
  message(FATAL_ERROR "image check failed: ImageEntry not in the map")
endif()
list(GET map_lines 0 line)
string(REGEX MATCH "ImageEntry +([0-9a-fA-F]+)" _ "${line}")
math(EXPR map_va "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
if(NOT map_va EQUAL entry_va)
  message(FATAL_ERROR "image check failed: entry ${entry_va} is not ImageEntry (${map_va})")
endif()

# Section permissions: executable sections not writable, writable ones not executable.
string(REGEX MATCHALL "Section {[^}]*Characteristics[^}]*}" sections "${out}")
foreach(section ${sections})
  if(section MATCHES "IMAGE_SCN_MEM_EXECUTE" AND section MATCHES "IMAGE_SCN_MEM_WRITE")
    message(FATAL_ERROR "image check failed: a section is both writable and executable")
  endif()
endforeach()
message(STATUS "image headers as required")
