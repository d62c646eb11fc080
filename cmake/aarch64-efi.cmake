# Cross toolchain for the shipped images: AArch64 PE32+ boot-service drivers,
# compiled freestanding with clang and linked with lld-link.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
set(EFI_TRIPLE aarch64-unknown-windows)
set(CMAKE_C_COMPILER_TARGET ${EFI_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${EFI_TRIPLE})
set(CMAKE_ASM_COMPILER_TARGET ${EFI_TRIPLE})
set(CMAKE_AR llvm-ar CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib CACHE FILEPATH "")
set(CMAKE_LINKER lld-link CACHE FILEPATH "")

# Nothing of the host may leak in: no libc, no C++ library, no startup files.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# The triple is spelled out in the flags as well: with a Windows triple CMake
# sees a compiler that simulates MSVC and then drops its own --target option.
# -fno-builtin keeps the compiler from turning the memory primitives' loops
# into calls to memcpy and memset, which are built on those very primitives.
set(EFI_COMPILE_FLAGS
    "--target=${EFI_TRIPLE} -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector -ffunction-sections -fdata-sections -fno-builtin -nostdinc++ -Os")
set(CMAKE_C_FLAGS_INIT "${EFI_COMPILE_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${EFI_COMPILE_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "--target=${EFI_TRIPLE}")
foreach(lang C CXX ASM)
  foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_${lang}_FLAGS_${config}_INIT "")
  endforeach()
endforeach()

# CMake takes the Windows triple for a compiler without dependency output and
# leaves the flags out, so that a changed header rebuilt nothing: ask for the
# make-style dependency files that Ninja reads.
foreach(lang C CXX ASM)
  set(CMAKE_DEPFILE_FLAGS_${lang} "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
endforeach()

# lld-link drives the link itself, not through the compiler driver.
#   /dynamicbase   base relocations: the firmware loads the image anywhere
#   /opt:ref,icf   drop unreferenced and fold identical sections
#   /brepro        a content hash in place of the time stamp, so the same
#                  sources give the same bytes
set(EFI_LINK_FLAGS
    "/nologo /machine:arm64 /subsystem:efi_boot_service_driver /entry:ImageEntryPoint /nodefaultlib /dynamicbase /opt:ref /opt:icf /debug:none /brepro /merge:.rdata=.text")
set(CMAKE_CXX_LINK_EXECUTABLE
    "${CMAKE_LINKER} ${EFI_LINK_FLAGS} <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
set(CMAKE_C_LINK_EXECUTABLE "${CMAKE_CXX_LINK_EXECUTABLE}")
