# lwIP, the TCP/IP core of the network stack image, from Debian's lwip source
# package. cmake/fetch-lwip.sh fetches and unpacks it into build/deps/lwip when
# the first build needs it (not at configure time: the demo and the other images
# build without it, and without the mirror). Every configuration shares that one
# tree; a lock keeps builds running side by side from fetching at once.
#
# lwip_objects(<target> INCLUDES <folders...>): an object library of the lwIP
# files the stack uses, compiled freestanding against the options and port
# headers in <folders> (lwipopts.h, arch/cc.h, and our minimal libc headers).
set(LWIP_FOLDER ${CMAKE_SOURCE_DIR}/build/deps)
set(LWIP_DIR ${LWIP_FOLDER}/lwip)
set(LWIP_INCLUDE_DIR ${LWIP_DIR}/src/include)

set(LWIP_FILES
  core/def.c core/inet_chksum.c core/init.c core/ip.c core/mem.c core/memp.c core/netif.c
  core/pbuf.c core/raw.c core/tcp.c core/tcp_in.c core/tcp_out.c core/timeouts.c core/udp.c
  core/ipv4/dhcp.c core/ipv4/etharp.c core/ipv4/icmp.c core/ipv4/ip4.c core/ipv4/ip4_addr.c
  core/ipv4/ip4_frag.c
  netif/ethernet.c)
list(TRANSFORM LWIP_FILES PREPEND ${LWIP_DIR}/src/ OUTPUT_VARIABLE LWIP_SOURCES)

add_custom_command(
  OUTPUT ${LWIP_DIR}/.unpacked ${LWIP_SOURCES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${LWIP_FOLDER}
  COMMAND flock ${LWIP_FOLDER}/.lock ${CMAKE_SOURCE_DIR}/cmake/fetch-lwip.sh ${LWIP_FOLDER}
  COMMENT "Fetching lwIP from Debian's lwip source package"
  VERBATIM)
add_custom_target(lwip_source DEPENDS ${LWIP_DIR}/.unpacked)

function(lwip_objects TARGET)
  cmake_parse_arguments(LWIP "" "" "INCLUDES" ${ARGN})
  add_library(${TARGET} OBJECT ${LWIP_SOURCES})
  add_dependencies(${TARGET} lwip_source)
  target_include_directories(${TARGET} PRIVATE ${LWIP_INCLUDES} ${LWIP_INCLUDE_DIR})
  # lwIP is not our code: its own warnings are not ours to fix, and it sees the
  # port's headers in place of a C library.
  target_compile_options(${TARGET} PRIVATE -w -ffreestanding -nostdlibinc)
  set_target_properties(${TARGET} PROPERTIES C_STANDARD 11 C_VISIBILITY_PRESET hidden)
endfunction()
