# Chip build: each image of PHS_IMAGES as <image>.elf, with its raw flash
# contents from address 0 (<image>.bin) and its link map (<image>.map), from
# which ./phstation prints each image's flash and RAM use once the build ends;
# its stack reserve is images.txt's.

if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "no objcopy found for ${CMAKE_CXX_COMPILER}")
endif()

set(PHS_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/startup/tm4c123gh6pm.ld)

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
    LINKER:--defsym=__STACK_SIZE=${PHS_IMAGE_STACK_${image}}
    LINKER:-Map=$<TARGET_FILE_DIR:${image}>/${image}.map
  )
  add_custom_command(TARGET ${image} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${image}> $<TARGET_FILE_DIR:${image}>/${image}.bin
    BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/${image}.bin ${CMAKE_CURRENT_BINARY_DIR}/${image}.map
    VERBATIM
  )
endforeach()
