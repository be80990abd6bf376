# The driver's sources, shared by the image and the host build. Image-only files (the real
# instructions of the processor seam and the compiler helpers) are listed apart.
set(DRIVER_FOLDERS Entry Firmware PlatformConfig S3EntryPoints S3SaveLib HeapBufferList DebugOutput)
set(DRIVER_IMAGE_ONLY_SOURCES
  ${PROJECT_SOURCE_DIR}/Entry/ProcessorX64.cpp
  ${PROJECT_SOURCE_DIR}/Entry/CompilerHelpers.cpp)
set(DRIVER_SOURCES)
foreach(folder ${DRIVER_FOLDERS})
  file(GLOB folder_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  list(APPEND DRIVER_SOURCES ${folder_sources})
endforeach()
list(REMOVE_ITEM DRIVER_SOURCES ${DRIVER_IMAGE_ONLY_SOURCES})
