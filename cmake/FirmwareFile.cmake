# Packs a UEFI image target into a firmware file (<name>.ffs) and a firmware volume holding it
# (<name>.fv), written beside the image, with tools/ffs/mkffs.py.
#   add_firmware_file(<target> IMAGE <image target> GUID <file GUID> NAME <UI name>
#                     [VERSION <text>] [BUILD_NUMBER <n>] [DEPENDS <protocol GUID>...] [BEFORE <file GUID>] [DEPEX]
#                     [BASENAME <name of the files written, without extension>])
# Sets FFS_FILE and FV_FILE on <target>. DEPEX also writes the dependency expression on its own,
# as <name>.depex (DEPEX_FILE).
find_package(Python3 COMPONENTS Interpreter REQUIRED)

function(add_firmware_file target)
  cmake_parse_arguments(FW "DEPEX" "IMAGE;GUID;NAME;VERSION;BUILD_NUMBER;BEFORE;BASENAME" "DEPENDS" ${ARGN})
  if(NOT FW_VERSION)
    set(FW_VERSION 1.0)
  endif()
  if(NOT FW_BUILD_NUMBER)
    set(FW_BUILD_NUMBER 0)
  endif()
  get_target_property(image ${FW_IMAGE} IMAGE_FILE)
  get_filename_component(dir ${image} DIRECTORY)
  get_filename_component(base ${image} NAME_WE)
  if(FW_BASENAME)
    set(base ${FW_BASENAME})
  endif()
  set(ffs ${dir}/${base}.ffs)
  set(fv ${dir}/${base}.fv)
  set(depends)
  foreach(g ${FW_DEPENDS})
    list(APPEND depends --depends ${g})
  endforeach()
  if(FW_BEFORE)
    list(APPEND depends --before ${FW_BEFORE})
  endif()
  set(depex)
  set(depex_option)
  if(FW_DEPEX)
    set(depex ${dir}/${base}.depex)
    set(depex_option --depex ${depex})
  endif()
  set(tool ${PROJECT_SOURCE_DIR}/tools/ffs/mkffs.py)
  add_custom_command(
    OUTPUT ${ffs} ${fv} ${depex}
    COMMAND ${Python3_EXECUTABLE} ${tool} ${image} --guid ${FW_GUID} --name ${FW_NAME}
            --version ${FW_VERSION} --build-number ${FW_BUILD_NUMBER} ${depends}
            --ffs ${ffs} --fv ${fv} ${depex_option}
    DEPENDS ${image} ${tool} ${FW_IMAGE}
    COMMENT "Firmware file and volume for ${base}.efi"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${ffs} ${fv} ${depex})
  set_target_properties(${target} PROPERTIES FFS_FILE ${ffs} FV_FILE ${fv} DEPEX_FILE "${depex}")
endfunction()
