# Chip build: each image of PHS_IMAGES as <image>.elf, with its raw flash
# contents from address 0 (<image>.bin) and its link map (<image>.map), from
# which ./phstation prints each image's flash and RAM use once the build ends.

if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "no objcopy found for ${CMAKE_CXX_COMPILER}")
endif()

set(PHS_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/startup/tm4c123gh6pm.ld)

# Stack bytes of each image. bridge_image and tarnwick share the start-up
# module's stack rule of 256 bytes; their interrupt paths need 236
# (bridge_image) and 188 bytes (tarnwick): no floating-point code, so a 36-byte
# entry frame. quellor's interrupt handler converts readings with text_value
# (two 104-byte big integers of its exact conversion) and formats them with
# pow: its call tree needs up to 396 bytes (text_value alone 324). On top come
# the interrupt's entry frame (108 bytes, with the FPU's registers) and main's
# frames below it (104, ROM routine included): 608 bytes, which its reserve of
# 1280 holds twice over.
# tests/images/image_bounds_test.cpp computes these bounds from the images and
# holds each within its reserve, quellor's within half of it.
set(PHS_STACK_SIZE_bridge_image 0x100)
set(PHS_STACK_SIZE_quellor 0x500)
set(PHS_STACK_SIZE_tarnwick 0x100)

# Per-function stack use (.su files beside the objects), for bounding the
# images' stack depth.
add_compile_options(-fstack-usage)

# The board's chip backend and the run-time start-up, shared by every image.
add_library(phs_chip_board OBJECT
  board/chip/rom_ops.cpp
  board/chip/driverlib.cpp
  board/chip/sysctl_delay.cpp
  startup/reset.cpp
  board/chip/uart_int_status.cpp
)
target_include_directories(phs_chip_board PUBLIC ${CMAKE_SOURCE_DIR})

foreach(image IN LISTS PHS_IMAGES)
  phs_image_parts(${image} sources definitions)
  add_executable(${image} ${sources})
  set_target_properties(${image} PROPERTIES
    SUFFIX ".elf"
    LINK_DEPENDS ${PHS_LINKER_SCRIPT}
  )
  target_compile_definitions(${image} PRIVATE ${definitions})
  target_link_libraries(${image} PRIVATE phs_chip_board)
  target_link_options(${image} PRIVATE
    -T${PHS_LINKER_SCRIPT}
    LINKER:--defsym=__STACK_SIZE=${PHS_STACK_SIZE_${image}}
    LINKER:-Map=$<TARGET_FILE_DIR:${image}>/${image}.map
  )
  add_custom_command(TARGET ${image} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${image}> $<TARGET_FILE_DIR:${image}>/${image}.bin
    BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/${image}.bin ${CMAKE_CURRENT_BINARY_DIR}/${image}.map
    VERBATIM
  )
endforeach()
