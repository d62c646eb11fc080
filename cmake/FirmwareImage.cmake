# firmware_image(<Name> SOURCES <files...> LIBRARIES <support libraries...>)
#
# Target build: <Name>.efi, an AArch64 PE32+ boot-service driver.
# Host build: lib<name>.so with hidden visibility, only ImageEntryPoint exported,
# so that each image loaded with dlopen(RTLD_LOCAL) keeps its own globals and its
# own copy of the support library, as on real firmware.
function(firmware_image NAME)
  cmake_parse_arguments(IMG "" "" "SOURCES;LIBRARIES" ${ARGN})
  string(TOLOWER ${NAME} LOWER)
  if(FIRMWARE_TARGET)
    add_executable(${NAME} ${IMG_SOURCES})
    target_link_libraries(${NAME} PRIVATE firmware_headers ${IMG_LIBRARIES} support_runtime)
    set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${FIRMWARE_IMAGE_DIR} SUFFIX .efi)
    # The linker's map next to the image: the image check reads the address of
    # ImageEntryPoint from it, as the linker placed it.
    target_link_options(${NAME} PRIVATE /map:${FIRMWARE_IMAGE_DIR}/${NAME}.map)
  else()
    add_library(${LOWER} SHARED ${IMG_SOURCES})
    target_link_libraries(${LOWER} PRIVATE firmware_headers ${IMG_LIBRARIES})
    target_compile_definitions(${LOWER} PRIVATE FIRMWARE_HOST_IMAGE=1)
    firmware_freestanding(${LOWER})
    set_target_properties(${LOWER} PROPERTIES
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON
      LIBRARY_OUTPUT_DIRECTORY ${FIRMWARE_IMAGE_DIR})
    # Everything an image needs is inside it. The sanitizer runtimes live in the
    # executable that loads the image, so only the plain build can check that.
    if(NOT FIRMWARE_SANITIZE)
      target_link_options(${LOWER} PRIVATE -Wl,--no-undefined -Wl,-z,defs)
    endif()
  endif()
endfunction()

# Freestanding flags for driver-side code in the host build.
function(firmware_freestanding TARGET)
  if(NOT FIRMWARE_TARGET)
    target_compile_options(${TARGET} PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics)
  endif()
endfunction()
