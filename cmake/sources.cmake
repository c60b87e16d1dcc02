# What each firmware image is built from, and the table of the images
# (images.txt); shared by the host and chip builds.

set(BRIDGE_SOURCES
  app/state.cpp
  app/texts.cpp
  app/main.cpp
  app/transmit.cpp
  app/uart_send.cpp
  app/activity_led.cpp
  app/reader.cpp
  app/menu.cpp
  app/reading.cpp
  app/format.cpp
  app/text_value.cpp
  app/dispatcher.cpp
)
set(CONSOLE_SOURCES
  console/tarnwick.cpp
  app/uart_send.cpp
  app/activity_led.cpp
)
set(STARTUP_SOURCES startup/vectors.cpp)
# The chip backend's driver-library routines written at register level, which
# the host build's images run on the simulated board's registers.
set(BOARD_REGISTER_SOURCES board/chip/driverlib.cpp board/chip/uart_int_status.cpp)

# The images, from images.txt: PHS_IMAGES in its order, and of each image
# PHS_IMAGE_<column>_<image> for the columns after its name.
set(PHS_IMAGE_TABLE ${CMAKE_SOURCE_DIR}/images.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PHS_IMAGE_TABLE})
set(PHS_IMAGE_COLUMNS EDITION BAUD STACK BOUND HALF FLASH RAM)
set(PHS_IMAGES)
file(STRINGS ${PHS_IMAGE_TABLE} rows REGEX "^[^# \t]")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "[ \t]+" ";" fields "${row}")
  list(LENGTH fields count)
  list(LENGTH PHS_IMAGE_COLUMNS columns)
  math(EXPR columns "${columns} + 1")
  if(NOT count EQUAL columns)
    message(FATAL_ERROR "images.txt: '${row}': expected ${columns} columns")
  endif()
  list(POP_FRONT fields image)
  list(APPEND PHS_IMAGES ${image})
  foreach(column IN LISTS PHS_IMAGE_COLUMNS)
    list(POP_FRONT fields value)
    set(PHS_IMAGE_${column}_${image} ${value})
  endforeach()
endforeach()

# Sources and compile definitions of one image: the application module with its
# edition, and the start-up module with the image's binding of interrupt 22.
function(phs_image_parts image out_sources out_definitions)
  set(edition ${PHS_IMAGE_EDITION_${image}})
  if(edition STREQUAL "pass-through")
    set(sources ${BRIDGE_SOURCES})
    set(defs BRIDGE_CONVERTING=0 STARTUP_SENSOR_LINK_HANDLER=IntDefaultHandler)
  elseif(edition STREQUAL "converting")
    set(sources ${BRIDGE_SOURCES})
    set(defs BRIDGE_CONVERTING=1 STARTUP_SENSOR_LINK_HANDLER=UARTIntHandler)
  elseif(edition STREQUAL "console")
    set(sources ${CONSOLE_SOURCES})
    set(defs STARTUP_SENSOR_LINK_HANDLER=IntDefaultHandler)
  else()
    message(FATAL_ERROR "images.txt: ${image}: unknown edition '${edition}'")
  endif()
  set(${out_sources} ${sources} ${STARTUP_SOURCES} PARENT_SCOPE)
  set(${out_definitions} ${defs} PARENT_SCOPE)
endfunction()
