# Builds a PE32+ EFI boot-service driver with clang for the x86_64 UEFI target and lld-link,
# freestanding and without default libraries. Writes <name>.efi and <name>.map and prints the
# image size after each link. Beside them <name>.debug, the symbol file: the same objects linked
# once more with their DWARF kept, a PE/COFF file that gdb and the LLVM tools read. SUBSYSTEM (default efi_boot_service_driver) and ENTRY (default
# ImageEntry) build other kinds of image, such as an efi_application. DEFINES apply to SOURCES;
# PLAIN_SOURCES are compiled without them. A source compiled with the same definitions for an
# image defined before is not compiled again: the image links that image's object.
find_program(UEFI_CLANG NAMES clang clang-14 REQUIRED)
find_program(UEFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(UEFI_COMPILE_FLAGS
  --target=x86_64-unknown-windows -std=c++20 -ffreestanding -nostdlibinc
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -mno-red-zone -mgeneral-regs-only -mno-stack-arg-probe -fshort-wchar
  -ffunction-sections -fdata-sections -Wall -Wextra -Werror -Wno-unused-parameter
  -DPLATFORM_IMAGE_BUILD=1)
# As shipped: optimised for size, with link-time optimisation. Unoptimised (PLATFORM_IMAGE_OPTIMIZED
# off, the debug preset), for gdb: every local in its place and a frame pointer in every routine,
# so that a backtrace needs no unwind tables; such an image is not for flash.
if(NOT DEFINED PLATFORM_IMAGE_OPTIMIZED OR PLATFORM_IMAGE_OPTIMIZED)
  list(APPEND UEFI_COMPILE_FLAGS -Oz -flto)
else()
  list(APPEND UEFI_COMPILE_FLAGS -O0 -fno-omit-frame-pointer)
endif()

# The objects carry DWARF (the code generated is the same with it or without it; the image's link
# drops it). Its paths are those of the source tree: the compiling folder is named ".", the way
# up from it to the sources nothing, so that a file reads as Entry/ImageEntry.cpp wherever the
# tree lies (see add_uefi_image).
set(UEFI_DEBUG_FLAGS -gdwarf-4)

# Compiled outside link-time optimisation. The LTO step keeps every routine its code generator
# might call (memcpy, memmove, memset) whether or not anything calls it; from a plain object the
# linker (/opt:ref) keeps only the routines that an instruction of the image calls.
set(UEFI_NO_LTO_SOURCES ${PROJECT_SOURCE_DIR}/Entry/CompilerHelpers.cpp)

function(add_uefi_image name)
  cmake_parse_arguments(IMG "" "SUBSYSTEM;ENTRY" "SOURCES;PLAIN_SOURCES;DEFINES" ${ARGN})
  if(NOT IMG_SUBSYSTEM)
    set(IMG_SUBSYSTEM efi_boot_service_driver)
  endif()
  if(NOT IMG_ENTRY)
    set(IMG_ENTRY ImageEntry)
  endif()
  set(objects)
  set(owners)
  set(defines)
  file(RELATIVE_PATH sources_from_build ${CMAKE_CURRENT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  string(REGEX REPLACE "([^/])$" "\\1/" sources_from_build "${sources_from_build}")
  set(debug_paths -fdebug-prefix-map=${CMAKE_CURRENT_BINARY_DIR}=. -fdebug-prefix-map=${sources_from_build}=)
  foreach(d ${IMG_DEFINES})
    list(APPEND defines -D${d})
  endforeach()
  foreach(src ${IMG_SOURCES} ${IMG_PLAIN_SOURCES})
    set(src_defines ${defines})
    if(src IN_LIST IMG_PLAIN_SOURCES)
      set(src_defines)
    endif()
    string(MD5 key "${src};${src_defines}")
    get_property(shared GLOBAL PROPERTY UEFI_OBJECT_${key})
    if(shared)
      list(GET shared 0 obj)
      list(GET shared 1 owner)
      list(APPEND objects ${obj})
      list(APPEND owners ${owner})
      continue()
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${name}.objs/${objname}.obj)
    # The compiler is given the source's path relative to the build folder: the names it gives
    # anonymous namespaces (which the linker map shows) hash that path, so an absolute one would
    # make the map depend on where the tree lies.
    file(RELATIVE_PATH src_from_build ${CMAKE_CURRENT_BINARY_DIR} ${src})
    set(lto)
    if(src IN_LIST UEFI_NO_LTO_SOURCES)
      set(lto -fno-lto)
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${name}.objs
      COMMAND ${UEFI_CLANG} ${UEFI_COMPILE_FLAGS} ${UEFI_DEBUG_FLAGS} ${debug_paths} ${lto} ${src_defines} -MD -MF ${obj}.d -c ${src_from_build} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      COMMENT "UEFI compile ${rel} (${name})"
      VERBATIM)
    list(APPEND objects ${obj})
    set_property(GLOBAL PROPERTY UEFI_OBJECT_${key} ${obj} ${name})
    # The compile command as the compilation database shows it (see uefi_write_compile_commands).
    string(JOIN " " command ${UEFI_CLANG} ${UEFI_COMPILE_FLAGS} ${UEFI_DEBUG_FLAGS} ${debug_paths} ${lto} ${src_defines} -c ${src} -o ${obj})
    set_property(GLOBAL APPEND PROPERTY UEFI_COMPILE_COMMANDS
      "{\"directory\": \"${CMAKE_CURRENT_BINARY_DIR}\", \"command\": \"${command}\", \"file\": \"${src}\", \"output\": \"${obj}\"}")
  endforeach()
  set(image ${CMAKE_CURRENT_BINARY_DIR}/${name}.efi)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  set(symbols ${CMAKE_CURRENT_BINARY_DIR}/${name}.debug)
  set(link_flags /nologo /machine:x64 /subsystem:${IMG_SUBSYSTEM} /entry:${IMG_ENTRY} /nodefaultlib
                 /dynamicbase /nxcompat /filealign:512 /merge:.rdata=.text /opt:ref /opt:icf /Brepro)
  add_custom_command(
    OUTPUT ${image} ${map}
    COMMAND ${UEFI_LLD_LINK} ${link_flags} /debug:none /map:${map} /out:${image} ${objects}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${image} -P ${PROJECT_SOURCE_DIR}/cmake/PrintImageSize.cmake
    DEPENDS ${objects} ${owners}
    COMMENT "UEFI link ${name}.efi"
    VERBATIM)
  # The symbol file: the same link with the DWARF sections and a symbol table. Its code, constants
  # and data are the image's; only its debug directory differs (it adds a CodeView entry, with no
  # path, naming no PDB), and its headers list the debug sections.
  add_custom_command(
    OUTPUT ${symbols}
    COMMAND ${UEFI_LLD_LINK} ${link_flags} /debug:dwarf /out:${symbols} ${objects}
    DEPENDS ${objects} ${owners}
    COMMENT "UEFI link ${name}.debug"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${image} ${symbols})
  set_target_properties(${name} PROPERTIES IMAGE_FILE ${image} MAP_FILE ${map} DEBUG_FILE ${symbols})
endfunction()

# The images' compile commands, with their image flags, join the host entries of
# compile_commands.json, so that tools see how the image is compiled. CMake writes the host
# entries when it generates the build; the target below adds the image entries after that, on
# every build, replacing the ones it added before. Call once, after the last add_uefi_image.
function(uefi_write_compile_commands)
  get_property(entries GLOBAL PROPERTY UEFI_COMPILE_COMMANDS)
  string(JOIN ",\n" body ${entries})
  set(fragment ${CMAKE_BINARY_DIR}/compile_commands.image.json)
  file(WRITE ${fragment}.new "[\n${body}\n]\n")
  file(COPY_FILE ${fragment}.new ${fragment} ONLY_IF_DIFFERENT)
  add_custom_target(image_compile_commands ALL
    COMMAND ${CMAKE_COMMAND} -DDATABASE=${CMAKE_BINARY_DIR}/compile_commands.json -DIMAGE=${fragment}
            -P ${PROJECT_SOURCE_DIR}/cmake/MergeCompileCommands.cmake
    COMMENT "Image entries in compile_commands.json"
    VERBATIM)
endfunction()
